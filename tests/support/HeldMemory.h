// The memory a process holds for its objects: the bytes in use on the C library's heap, plus
// the anonymous memory resident outside that heap (the component carves its rows from chunks it
// maps itself, which the heap's figures never see). Meant for differences: the second part
// also holds the stacks and the heap's own resident slack (up to its top pad per arena).
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace MorvaneTest {

// The process's resident anonymous bytes (RssAnon of /proc/self/status), 0 if unknown.
inline int64_t ResidentAnonymousBytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long long kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "RssAnon:", 8) == 0 && std::sscanf(line + 8, "%lld", &kib) == 1) break;
    std::fclose(status);
    return kib * 1024;
}

inline int64_t HeldMemory() {
    struct mallinfo2 heap = mallinfo2();
    auto inUse = static_cast<int64_t>(heap.uordblks + heap.hblkhd);
    auto fromSystem = static_cast<int64_t>(heap.arena + heap.hblkhd);
    return inUse + (ResidentAnonymousBytes() - fromSystem);
}

}  // namespace MorvaneTest
