"""The package's enumerations hold the values of the binary header every language reads."""

import pathlib
import re

import pytest

import morvanedata_storage as storage

# The header of this checkout; a package tested apart from its sources has none beside it.
_HEADER = pathlib.Path(__file__).resolve().parent.parent.parent / "include" / "MorvaneData" / "Storage.abi.h"


def _header_enum(name):
    """The members of `enum class name : int32_t { A = 1, ... };` in the header, by name."""
    text = _HEADER.read_text(encoding="utf-8")
    found = re.search(r"enum\s+class\s+" + name + r"\s*:\s*int32_t\s*\{([^}]*)\}", text)
    assert found, f"Storage.abi.h declares no enum class {name}"
    members = {}
    for entry in found.group(1).split(","):
        if entry.strip():
            member, value = (part.strip() for part in entry.split("="))
            members[member] = int(value, 0)
    return members


@pytest.mark.skipif(not _HEADER.is_file(), reason=f"no {_HEADER}: the package is tested apart from its sources")
@pytest.mark.parametrize("enumeration", [storage.PersistentStatus, storage.DatabaseLocation], ids=lambda e: e.__name__)
def test_an_enumeration_has_the_values_of_the_binary_header(enumeration):
    assert {member.name: member.value for member in enumeration} == _header_enum(enumeration.__name__)
