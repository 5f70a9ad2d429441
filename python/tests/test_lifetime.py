"""References are given back at once: nothing grows, and the component unloads once the
Python objects are gone."""

import gc
import tracemalloc

import morvanedata_storage as storage
from conftest import settle
from helpers import new_note, note_class


def _round_trip(db, note, text):
    """A save, a read through rows() and through state objects, and an awaited read."""
    assert not db.save_changes([new_note(note, text)]).has_error
    read = db.read_data("select * from Note where Text = ?", [text], note)
    assert [state["Text"] for state in read.data] == [text]
    assert db.read_data_async("select count(*) as N from Note").get(timeout=120).rows()
    return read.rows()


def test_the_component_unloads_when_the_python_objects_are_gone(app_folder):
    db = storage.Database.create("unload", storage.DatabaseLocation.Local)
    note = note_class()
    db.auto_update_schema = True
    operation = db.read_data_async("select 1 as One")
    assert _round_trip(db, note, "x") == [(1, "x", 1)]
    operation.get(timeout=120)
    settle()
    assert storage.free_unused_modules() == 0, "the component unloaded while Python held its objects"
    assert storage.loaded_module_count() == 1

    del db, note, operation
    settle()
    assert storage.live_references() == 0
    assert storage.free_unused_modules() == 1
    assert storage.loaded_module_count() == 0

    # Activation loads it again, and everything works as before.
    assert storage.MetadataClass("Again").name == "Again"
    assert storage.loaded_module_count() == 1


def test_repeated_saves_and_reads_keep_no_python_memory(notes):
    db, note = notes
    # The connection stays open (auto_close is off): its commits need not wait for the disk.
    db.read_data("pragma synchronous = off")
    for i in range(50):
        _round_trip(db, note, f"warm {i}")
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.take_snapshot()
        for i in range(200):
            _round_trip(db, note, f"n {i}")
        gc.collect()
        after = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    growth = sum(stat.size_diff for stat in after.compare_to(before, "filename"))
    # A leak of one small object (a wrapper, a ctypes buffer) per round trip is over this.
    assert growth < 8 * 1024, f"{growth} bytes more after 200 round trips"
    assert storage.live_references() == 2       # db and note, nothing else


def test_release_gives_the_reference_back_at_once():
    cls = storage.MetadataClass("T")
    before = storage.live_references()
    cls.release()
    assert storage.live_references() == before - 1
    cls.release()       # again: nothing
    try:
        cls.name
    except ValueError as error:
        assert "released" in str(error)
    else:
        raise AssertionError("a released wrapper was used")
