"""Fixtures: the platform library of this checkout's build, a fresh application folder per
test, and a check after every test that the projection holds no reference any more."""

import gc
import os
import pathlib

import pytest

_CHECKOUT_BUILD = pathlib.Path(__file__).resolve().parents[2] / "build" / "lib"
if "MORVANE_PLATFORM_LIBRARY" not in os.environ and _CHECKOUT_BUILD.is_dir():
    os.environ["MORVANE_PLATFORM_LIBRARY"] = str(_CHECKOUT_BUILD)

import morvanedata_storage as storage  # noqa: E402
from morvanedata_storage import async_operation  # noqa: E402
from helpers import note_class  # noqa: E402


def settle():
    """Lets finished work drop its references, then collects whatever cycles remain."""
    storage.drain_scheduler()
    gc.collect()


# pytest holds a test's fixture values until its teardown is over, so what a test leaves is
# checked when the next one starts, and after the last one when the session ends. A failed
# test's traceback keeps its objects: the count it leaves becomes the new baseline.
_previous_test = None
_previous_failed = False
_baseline = (0, 0)


def _leftovers():
    settle()
    return storage.live_references(), async_operation.handlers_alive()


@pytest.fixture(autouse=True)
def nothing_kept(request):
    global _previous_test, _previous_failed, _baseline
    left = _leftovers()
    if _previous_failed:
        _baseline = left
    assert left[0] == _baseline[0], f"{_previous_test} left {left[0] - _baseline[0]} references held by Python wrappers"
    assert left[1] == _baseline[1], f"{_previous_test} left {left[1] - _baseline[1]} completion handlers unreleased"
    _previous_test, _previous_failed = request.node.nodeid, False
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    global _previous_failed
    outcome = yield
    if outcome.get_result().failed:
        _previous_failed = True


def pytest_sessionfinish(session, exitstatus):
    references, handlers = _leftovers()
    if not _previous_failed and (references, handlers) != _baseline:
        print(f"\n{_previous_test} left {references} references and {handlers} completion handlers")
        session.exitstatus = 1


@pytest.fixture
def app_folder(tmp_path):
    """The application's three folders under this test's own temporary folder."""
    folders = [tmp_path / name for name in ("LocalState", "RoamingState", "TempState")]
    storage.set_application_folders(*(str(folder) for folder in folders))
    yield folders[0]
    storage.set_application_folders(None, None, None)


@pytest.fixture
def notes(app_folder):
    """A database in the test's folder with the Note table created."""
    db = storage.Database.create("notes", storage.DatabaseLocation.Local)
    note = note_class()
    db.metadata_classes.append(note)
    assert not db.update_schema().has_error
    with db:
        yield db, note
