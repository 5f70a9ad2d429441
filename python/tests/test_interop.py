"""One file, two languages: what the C++ quick start writes Python reads, and the reverse; and
the Python quick start runs."""

import os
import pathlib
import subprocess
import sys

import pytest

import morvanedata_storage as storage
from morvanedata_storage import _library

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


def cpp_quickstart():
    """The C++ quick start of the build the platform library comes from (or MORVANE_QUICKSTART)."""
    given = os.environ.get("MORVANE_QUICKSTART")
    program = pathlib.Path(given) if given else _library.platform().path.parent.parent / "bin" / "quickstart"
    if not program.is_file():
        if given:
            pytest.fail(f"MORVANE_QUICKSTART names no program: {given}")
        pytest.skip(f"no C++ quick start at {program}")
    return program


def person_class():
    person = storage.MetadataClass("Person")
    person.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
    person.add_member("System.String", "Title", True, False, False)
    person.add_member("System.Int32", "Age", False, False, False)
    person.add_member("System.Int32", "Version", False, False, True)
    return person


def run_cpp(data_home):
    run = subprocess.run([str(cpp_quickstart())], env={**os.environ, "XDG_DATA_HOME": str(data_home)},
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout


def people_file(data_home):
    return data_home / "com.example.QuickStart" / "LocalState" / "people.db3"


def read_people(data_home):
    person = person_class()
    with storage.Database.create(str(people_file(data_home)), storage.DatabaseLocation.FullPath) as db:
        return db.read_data("select * from Person order by Id", None, person).rows()


def test_python_reads_the_file_the_cpp_quick_start_wrote(tmp_path):
    output = run_cpp(tmp_path)
    assert "stale save: code 23" in output
    # Ada stays; Grace was updated, then deleted.
    assert read_people(tmp_path) == [(1, "Ada", 36, 1)]


def test_the_cpp_quick_start_reads_and_changes_the_file_python_wrote(tmp_path):
    folder = people_file(tmp_path).parent
    folder.mkdir(parents=True)
    person = person_class()
    with storage.Database.create(str(people_file(tmp_path)), storage.DatabaseLocation.FullPath) as db:
        db.auto_update_schema = True
        linus = storage.PersistentState(person)
        for index, value in ((1, "Linus"), (2, 54), (3, 1)):
            linus.add_value(index, False, value)
        linus.status = storage.PersistentStatus.New
        assert not db.save_changes([linus]).has_error
    output = run_cpp(tmp_path)
    # C++ reads the row Python wrote first, updates it (version 1 to 2) and then deletes it.
    assert "read: Id=1 Title=Linus Age=54 Version=1" in output
    assert "rows left: 2" in output
    assert read_people(tmp_path) == [(2, "Ada", 36, 1), (3, "Grace", 45, 1)]


def test_the_python_quick_start_runs_twice_on_its_file(tmp_path):
    environment = {**os.environ, "XDG_DATA_HOME": str(tmp_path),
                   "MORVANE_PLATFORM_LIBRARY": str(_library.platform().path)}
    outputs = []
    for _ in range(2):
        run = subprocess.run([sys.executable, str(EXAMPLES / "quickstart.py")], env=environment, capture_output=True,
                             text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        outputs.append(run.stdout)
    assert "read: [Note(id=1, text='hello', stars=3, version=1)]" in outputs[0] and "stale save: code 23" in outputs[0]
    assert "notes stored: 1" in outputs[0] and "notes stored: 2" in outputs[1]
    assert (tmp_path / "com.example.Notes" / "LocalState" / "notes.db3").is_file()
