"""Python values through the platform's boxes, both ways."""

import datetime
import math
import uuid

import pytest

import morvanedata_storage as storage
from morvanedata_storage import TypeCode

UTC = datetime.timezone.utc


@pytest.mark.parametrize("value, kind", [
    (True, TypeCode.Boolean),            # bool before int: True is an int too
    (0, TypeCode.Int32),
    (2**31 - 1, TypeCode.Int32),
    (-2**31, TypeCode.Int32),
    (2**31, TypeCode.Int64),             # past 32 bits: a 64-bit box, not the low bits
    (-2**63, TypeCode.Int64),
    (2.5, TypeCode.Double),
    ("", TypeCode.String),
    ("a\0b \U0001F600 \ud800", TypeCode.String),   # NUL, a pair and a lone surrogate
    (datetime.datetime(2024, 2, 29, 12, 30, 1, 123456, tzinfo=UTC), TypeCode.DateTime),
    (datetime.timedelta(days=-3, microseconds=7), TypeCode.TimeSpan),
    (uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), TypeCode.Guid),
    (b"\x00\x01\xfe\xff", TypeCode.UInt8Array),
    (b"", TypeCode.UInt8Array),
])
def test_a_value_boxes_as_its_kind_and_reads_back_equal(value, kind):
    boxed = storage.box(value)
    assert boxed.type_code == kind
    assert boxed.value == value
    assert type(boxed.value) is type(value)


@pytest.mark.parametrize("value, kind, expected", [
    (7, TypeCode.Int64, 7),
    (255, TypeCode.UInt8, 255),
    (-2, TypeCode.Int16, -2),
    (2**64 - 1, TypeCode.UInt64, 2**64 - 1),
    (1.5, TypeCode.Single, 1.5),
    ("x", TypeCode.Char16, "x"),
    (1234, TypeCode.DateTime, datetime.datetime(1601, 1, 1, 0, 0, 0, 123, tzinfo=UTC)),  # a tick count
    ((1, 2), TypeCode.Point, storage.Point(1.0, 2.0)),
    ((1, 2, 3, 4), TypeCode.Rect, storage.Rect(1.0, 2.0, 3.0, 4.0)),
])
def test_an_explicit_kind_is_kept(value, kind, expected):
    boxed = storage.box(value, kind)
    assert boxed.type_code == kind
    assert boxed.value == expected
    assert storage.type_name(boxed) == "Platform." + kind.name


def test_an_aware_datetime_is_saved_at_its_utc_instant():
    paris = datetime.timezone(datetime.timedelta(hours=1))
    local = datetime.datetime(2024, 1, 1, 13, 0, tzinfo=paris)
    read = storage.box(local).value
    assert read == local and read.tzinfo == UTC and read.hour == 12


def test_ticks_below_a_microsecond_are_cut_toward_the_past():
    assert storage.box(-1, TypeCode.DateTime).value == datetime.datetime(1600, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)


def test_a_guid_keeps_its_canonical_digits():
    guid = uuid.uuid4()
    assert storage.box(guid).value.hex == guid.hex


@pytest.mark.parametrize("value, kind, error", [
    (2**63, None, OverflowError),
    (-2**63 - 1, None, OverflowError),
    (object(), None, TypeError),
    (b"bytes", TypeCode.String, TypeError),
    ("text", TypeCode.UInt8Array, TypeError),
    (datetime.datetime(2024, 1, 1), None, ValueError),       # naive: no instant
    (256, TypeCode.UInt8, OverflowError),
    (True, TypeCode.Int32, TypeError),
    ("ab", TypeCode.Char16, TypeError),
    (1.0, TypeCode.Guid, TypeError),
    (1, TypeCode.Int8, ValueError),                           # the platform makes no Int8 box
    (1, TypeCode.Custom, ValueError),
    (1, 99, ValueError),
])
def test_a_value_that_cannot_be_boxed_raises_a_clear_error(value, kind, error):
    with pytest.raises(error):
        storage.box(value, kind)


def test_any_bytes_like_value_boxes_as_a_byte_array_and_reads_as_bytes():
    for value in (bytearray(b"abc"), memoryview(b"abc")):
        boxed = storage.box(value)
        assert boxed.type_code == TypeCode.UInt8Array and boxed.value == b"abc"
    assert storage.type_name(b"x") == "Platform.UInt8Array"


def test_nan_and_infinities_box_as_doubles():
    assert math.isnan(storage.box(math.nan).value)
    assert storage.box(-math.inf).value == -math.inf


def test_type_names_of_values_and_objects():
    assert storage.type_name(3) == "Platform.Int32"
    assert storage.type_name(None) == ""
    assert storage.type_name(storage.MetadataClass("X")) == "MorvaneData.Storage.MetadataClass"
