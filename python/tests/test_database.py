"""Saving and reading through a Database: the results C++ sees, the same way in Python."""

import datetime
import sqlite3
import uuid

import pytest

import morvanedata_storage as storage
from morvanedata_storage.errors import APPMODEL_ERROR_NO_PACKAGE, E_BOUNDS, E_INVALIDARG, E_NOINTERFACE, RO_E_CLOSED, HResultError
from helpers import new_note


def test_save_then_read_back_with_a_parameter(notes):
    db, note = notes
    states = [new_note(note, "first"), new_note(note, "second")]
    assert not db.save_changes(states).has_error
    assert [s.id for s in states] == [1, 2]
    read = db.read_data("select * from Note where Id > ? order by Id", [1], note)
    assert read.rows() == [(2, "second", 1)]
    row = read.data[0]
    assert row.status == storage.PersistentStatus.Unchanged and row["Text"] == "second"


def test_the_file_holds_what_was_saved(notes, app_folder):
    db, note = notes
    db.save_changes([new_note(note, "ünïcode \0 kept")])
    with sqlite3.connect(app_folder / "notes.db3") as raw:
        assert raw.execute("select Id, Text, Version from Note").fetchall() == [(1, "ünïcode \0 kept", 1)]


def test_an_update_checks_and_raises_the_version_and_a_stale_one_is_a_conflict(notes):
    db, note = notes
    db.save_changes([new_note(note, "v1")])
    row = db.read_data("select * from Note", None, note).data[0]
    row["Text"] = "v2"
    row.status = storage.PersistentStatus.Modified
    assert not db.save_changes([row]).has_error
    stale = db.save_changes([row])
    assert stale.has_error and stale.error_code == 23
    assert db.read_data("select Text, Version from Note").rows() == [("v2", 2)]


def test_deleting_a_missing_row_is_code_9_and_rolls_back_the_whole_list(notes):
    db, note = notes
    db.save_changes([new_note(note, "kept")])
    row = db.read_data("select * from Note", None, note).data[0]
    row.status = storage.PersistentStatus.Deleted
    assert not db.save_changes([row]).has_error
    missing = db.save_changes([new_note(note, "rolled back"), row])
    assert (missing.has_error, missing.error_code) == (True, 9)
    assert db.read_data("select count(*) as N from Note").rows() == [(0,)]


def test_engine_failures_are_results_with_source_and_message(notes):
    db, _ = notes
    failed = db.read_data("select * from Missing")
    assert failed.has_error and failed.error_code == 1 and failed.table_not_found
    assert failed.error_source == "Database::ReadData" and failed.error_message == "no such table: Missing"


def test_dates_and_durations_read_back_by_their_members_type(app_folder):
    event = storage.MetadataClass("Event")
    event.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
    event.add_member("System.DateTime", "At", True)
    event.add_member("System.TimeSpan", "Took", True)
    event.add_member("System.Int64", "Count", True)
    at = datetime.datetime(2030, 5, 6, 7, 8, 9, 101112, tzinfo=datetime.timezone.utc)
    took = datetime.timedelta(hours=3, microseconds=5)
    with storage.Database.create("events", storage.DatabaseLocation.Local) as db:
        db.auto_update_schema = True
        state = storage.PersistentState(event)
        for index, value in ((1, at), (2, took), (3, 2**40)):
            state.add_value(index, False, value)
        state.status = storage.PersistentStatus.New
        assert not db.save_changes([state]).has_error
        assert db.read_data("select * from Event", None, event).rows() == [(1, at, took, 2**40)]


def test_every_python_kind_survives_a_save_and_a_read(app_folder):
    kinds = storage.MetadataClass("Kinds")
    kinds.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
    for type_name, name in (("System.Byte[]", "Blob"), ("System.Guid", "Key"), ("System.Int32", "Big"),
                            ("System.String", "Text"), ("System.Double", "Real"), ("System.Boolean", "Flag")):
        kinds.add_member(type_name, name, True)
    guid = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")
    saved = (b"\x00\xffbinary", guid, 2**40, "a\0b", -0.5, True)
    with storage.Database.create("kinds", storage.DatabaseLocation.Local) as db:
        db.auto_update_schema = True
        state = storage.PersistentState(kinds)
        for index, value in enumerate(saved, start=1):
            state.add_value(index, False, value)
        state.status = storage.PersistentStatus.New
        assert not db.save_changes([state]).has_error
        assert state.row_id == state.id == 1
        assert db.read_data("select * from Kinds", None, kinds).rows() == [(1, *saved)]
        # Without a member to say so, a 16-byte BLOB is bytes and a large integer is still whole.
        assert db.read_data("select Key, Big from Kinds").rows() == [(guid.bytes, 2**40)]
    with sqlite3.connect(app_folder / "kinds.db3") as raw:
        assert raw.execute("select hex(Key), typeof(Blob), Big from Kinds").fetchall() == [
            (guid.hex.upper(), "blob", 2**40)]


def test_a_row_id_past_32_bits_is_read_whole(notes):
    db, note = notes
    db.read_data("insert into Note (Id, Text, Version) values (5000000000, 'far', 1)")
    state = new_note(note, "next")
    assert not db.save_changes([state]).has_error
    assert state.row_id == 5000000001
    with pytest.raises(HResultError) as raised:
        state.id
    assert raised.value.code == E_BOUNDS and "RowId" in raised.value.message
    state.row_id = 7
    assert state.id == 7


def test_a_full_path_and_the_application_folders(tmp_path, app_folder):
    target = tmp_path / "elsewhere.db3"
    with storage.Database.create(str(target), storage.DatabaseLocation.FullPath) as db:
        assert db.path == str(target)
        assert db.read_data("select 1 as One").rows() == [(1,)]
    assert target.exists()
    assert storage.application_folder(storage.ApplicationFolder.Local) == str(app_folder)
    assert storage.Database.create("x", storage.DatabaseLocation.Temporary).path.endswith("TempState/x.db3")


def test_platform_failures_are_exceptions_with_code_and_message(notes):
    db, note = notes
    state = storage.PersistentState(note)
    state.add_value(1, False, "text")
    state.add_value(2, False, "not a version")
    state.status = storage.PersistentStatus.Modified
    with pytest.raises(HResultError) as raised:
        db.save_changes([state])
    assert raised.value.code == E_NOINTERFACE
    assert raised.value.message == "A concurrency-check value must be a boxed 32-bit integer."
    assert "0x80004002" in str(raised.value)


def test_no_application_named_is_the_no_package_failure(tmp_path):
    storage.set_application_folders(None, None, None)
    with pytest.raises(HResultError) as raised:
        storage.Database.create("x", storage.DatabaseLocation.Local)
    assert raised.value.code == APPMODEL_ERROR_NO_PACKAGE


def test_a_database_closes_at_the_end_of_its_with_block(notes):
    db, _ = notes
    with db:
        db.update_schema()
    with pytest.raises(HResultError) as raised:
        db.update_schema()
    assert raised.value.code == RO_E_CLOSED and raised.value.message == "The Database has been closed."
    db.close()          # again: nothing


def test_properties_of_a_database(notes):
    db, note = notes
    assert db.metadata_classes[0] == note
    assert not db.auto_update_schema and not db.auto_close
    db.auto_close = True
    assert db.auto_close


def test_busy_timeout_and_write_ahead_log_reach_the_connection(notes):
    db, note = notes
    assert (db.busy_timeout, db.write_ahead_log) == (5000, False)
    db.busy_timeout, db.write_ahead_log = 250, True
    assert (db.busy_timeout, db.write_ahead_log) == (250, True)
    with pytest.raises(HResultError) as raised:
        db.busy_timeout = -1
    assert raised.value.code == E_INVALIDARG and db.busy_timeout == 250
    with pytest.raises(TypeError):
        db.write_ahead_log = 1
    path = db.path
    db.close()
    reopened = storage.Database.create(path, storage.DatabaseLocation.FullPath)
    reopened.write_ahead_log = True
    assert not reopened.save_changes([new_note(note, "wal")]).has_error
    with sqlite3.connect(reopened.path) as independent:
        assert independent.execute("pragma journal_mode").fetchone() == ("wal",)
    reopened.close()
