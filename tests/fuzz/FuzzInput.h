// Reading a fuzzer's bytes as typed pieces: bytes run out as zeros, texts as UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace MorvaneFuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    template <class T> T Value() {
        T value{};
        size_t n = sizeof(T) < m_size - std::min(m_at, m_size) ? sizeof(T) : m_size - std::min(m_at, m_size);
        std::memcpy(&value, m_data + std::min(m_at, m_size), n);
        m_at += sizeof(T);
        return value;
    }
    // A length byte, then that many UTF-16 units, two bytes each (little-endian).
    std::u16string Units() {
        size_t length = Byte();
        std::u16string text;
        for (size_t i = 0; i < length && !Empty(); ++i) text.push_back(static_cast<char16_t>(Value<uint16_t>()));
        return text;
    }
    // A length byte, then that many bytes, each widened to a unit (Latin-1).
    std::u16string Narrow() {
        size_t length = Byte();
        std::u16string text;
        for (size_t i = 0; i < length && !Empty(); ++i) text.push_back(static_cast<char16_t>(Byte()));
        return text;
    }
    // Everything up to the byte stop (consumed) or the end, widened per byte; with the flag,
    // pairs of bytes as units instead.
    std::u16string Until(uint8_t stop, bool units) {
        std::u16string text;
        while (!Empty()) {
            if (m_data[m_at] == stop) {
                ++m_at;
                break;
            }
            if (units && m_at + 1 < m_size) {
                text.push_back(static_cast<char16_t>(m_data[m_at] | (m_data[m_at + 1] << 8)));
                m_at += 2;
            } else {
                text.push_back(static_cast<char16_t>(m_data[m_at++]));
            }
        }
        return text;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace MorvaneFuzz
