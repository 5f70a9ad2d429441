"""Wrong types and None where an object is needed give clear Python exceptions, never a crash."""

import asyncio
import os
import subprocess
import sys

import pytest

import morvanedata_storage as storage
from morvanedata_storage.errors import E_POINTER, HResultError
from helpers import new_note


@pytest.fixture
def things(notes):
    db, note = notes
    return {"db": db, "note": note, "state": new_note(note, "t"), "member": note.members[0]}


CASES = [
    # (what, call, exception, text in the message)
    ("a number as the states", lambda t: t["db"].save_changes(5), TypeError, "states must be a Vector"),
    ("a string as the states", lambda t: t["db"].save_changes("states"), TypeError, "not str"),
    ("a class among the states", lambda t: t["db"].save_changes([t["note"]]), TypeError, "PersistentState"),
    ("values as parameters", lambda t: t["db"].read_data("select ?", 3), TypeError, "parameters"),
    ("a vector of members as parameters", lambda t: t["db"].read_data("select ?", t["note"].members), TypeError,
     "vector of value"),
    ("an unboxable parameter", lambda t: t["db"].read_data("select ? as A", [object()]), TypeError, "cannot be boxed"),
    ("bytes as the sql", lambda t: t["db"].read_data(b"select 1"), TypeError, "sql must be a str"),
    ("a member as the class", lambda t: t["db"].read_data("select 1", None, t["member"]), TypeError, "MetadataClass"),
    ("a state as a class to store", lambda t: t["db"].metadata_classes.append(t["state"]), TypeError, "MetadataClass"),
    ("a string as the location", lambda t: storage.Database.create("x", "Local"), TypeError, "DatabaseLocation"),
    ("a number as the name", lambda t: storage.Database.create(5), TypeError, "name must be a str"),
    ("a class as a value's member", lambda t: storage.PersistentValue(t["note"]), TypeError, "MetadataMember"),
    ("a string as a state's class", lambda t: storage.PersistentState("Note"), TypeError, "MetadataClass"),
    ("a text status", lambda t: setattr(t["state"], "status", "New"), TypeError, "Status must be an int"),
    ("a status past 32 bits", lambda t: setattr(t["state"], "status", 2**40), OverflowError, "32 bits"),
    ("a number as a flag", lambda t: setattr(t["member"], "is_nullable", 1), TypeError, "must be a bool"),
    ("a text index", lambda t: t["state"].add_value("1", False, 1), TypeError, "member_index"),
    ("a negative index", lambda t: t["state"].add_value(-1, False, 1), IndexError, "out of range"),
    ("None to find", lambda t: t["state"].find_value(None), TypeError, "MetadataMember"),
    ("an object as a state's values", lambda t: setattr(t["state"], "values", t["note"]), TypeError, "iterable"),
    ("a member as a value's class", lambda t: setattr(t["state"], "metadata", t["member"]), TypeError, "MetadataClass"),
    ("a name that is not a str", lambda t: t["state"][0], TypeError, "str name"),
    ("an integer past 64 bits", lambda t: setattr(t["state"].values[0], "value", 2**64), OverflowError, "64-bit"),
]


@pytest.mark.parametrize("call, error, text", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_wrong_types_raise_clear_python_errors(things, call, error, text):
    with pytest.raises(error, match=text):
        call(things)


def test_none_where_the_component_needs_an_object_is_its_pointer_failure(notes):
    db, _ = notes
    classless = storage.PersistentState(None)
    classless.status = storage.PersistentStatus.New
    for states in ([None], [classless]):
        with pytest.raises(HResultError) as raised:
            db.save_changes(states)
        assert raised.value.code == E_POINTER
    assert not db.save_changes(None).has_error      # no vector: nothing to save, as in C++

    async def save_null_state():
        return await db.save_changes_async([None])

    with pytest.raises(HResultError) as raised:
        asyncio.run(save_null_state())
    assert raised.value.code == E_POINTER


def _without_members():
    cls = storage.MetadataClass("Bare")
    cls.members = None
    return cls


@pytest.mark.parametrize("call", [
    lambda db: setattr(db, "metadata_classes", [None]) or db.update_schema(),
    lambda db: db.read_data("select 1 as A", None, _without_members()),
    lambda db: _without_members().add_member("System.Int32", "A"),
], ids=["a null class to store", "a class without members read into", "a member added to no vector"])
def test_null_objects_inside_the_library_objects_are_pointer_failures(notes, call):
    db, _ = notes
    with pytest.raises(HResultError) as raised:
        call(db)
    assert raised.value.code == E_POINTER


def test_a_missing_platform_library_is_a_clear_error(tmp_path):
    script = "import morvanedata_storage as s; s.MetadataClass('X')"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "MORVANE_PLATFORM_LIBRARY": str(tmp_path / "nowhere.so")})
    assert run.returncode == 1
    assert "PlatformNotFound" in run.stderr and "MORVANE_PLATFORM_LIBRARY" in run.stderr
