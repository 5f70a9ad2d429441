"""Where the platform library is looked for, in order."""

import pathlib

import pytest

import morvanedata_storage as storage
from morvanedata_storage import _library


def paths(candidates):
    return [path for _, path in candidates]


def test_an_explicit_path_comes_first_and_a_folder_means_the_file_in_it(tmp_path, monkeypatch):
    monkeypatch.setenv(_library.ENVIRONMENT_VARIABLE, "/from/the/environment")
    assert paths(_library._candidates(tmp_path)) == [tmp_path / _library.PLATFORM_FILE]
    assert paths(_library._candidates(tmp_path / "lib.so")) == [tmp_path / "lib.so"]


def test_the_environment_comes_next(monkeypatch):
    monkeypatch.setenv(_library.ENVIRONMENT_VARIABLE, "/opt/morvane/lib/libMorvaneData.Platform.so")
    assert paths(_library._candidates(None)) == [pathlib.Path("/opt/morvane/lib/libMorvaneData.Platform.so")]


def test_then_beside_the_installed_package_and_the_folders_above_it(monkeypatch):
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE, raising=False)
    package = pathlib.Path(_library.__file__).resolve().parent
    found = paths(_library._candidates(None))
    assert found[0] == package / _library.PLATFORM_FILE
    assert found[1:3] == [package.parent / _library.PLATFORM_FILE, package.parent.parent / _library.PLATFORM_FILE]


def test_a_second_platform_library_is_refused(tmp_path):
    assert storage.load() is _library.platform()          # the loaded one again
    with pytest.raises(storage.PlatformNotFound, match="already loaded"):
        storage.load(tmp_path)
