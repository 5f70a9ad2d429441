"""Small builders shared by the tests."""

import morvanedata_storage as storage


def note_class():
    """The class of the quick start: an auto-increment key, a text and a version."""
    note = storage.MetadataClass("Note")
    note.add_member("System.Int64", "Id", False, True, False).is_auto_increment = True
    note.add_member("System.String", "Text", True, False, False)
    note.add_member("System.Int32", "Version", False, False, True)
    return note


def new_note(note, text, version=1):
    state = storage.PersistentState(note)
    state.add_value(1, False, text)
    state.add_value(2, False, version)
    state.status = storage.PersistentStatus.New
    return state
