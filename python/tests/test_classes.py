"""The main paths of MetadataMember, MetadataClass, PersistentValue, PersistentState and ResultInfo."""

import pytest

import morvanedata_storage as storage
from morvanedata_storage.errors import E_BOUNDS, E_ILLEGAL_METHOD_CALL, HResultError
from helpers import note_class


def test_a_member_made_without_arguments_is_blank_and_takes_every_field():
    member = storage.MetadataMember()
    assert (member.type_name, member.name, member.is_nullable, member.is_primary_key) == ("", "", False, False)
    member.type_name, member.name = "System.String", "Title"
    member.is_primary_key = member.is_auto_increment = member.is_concurrency_check = True
    assert (member.type_name, member.name) == ("System.String", "Title")
    assert member.is_primary_key and member.is_auto_increment and member.is_concurrency_check
    assert member.allows_null and not member.is_nullable      # every String allows null


def test_a_member_made_with_its_fields():
    member = storage.MetadataMember("System.Int32", "Age", True, False, True)
    assert (member.type_name, member.name, member.is_nullable, member.is_primary_key, member.is_concurrency_check,
            member.is_auto_increment) == ("System.Int32", "Age", True, False, True, False)


def test_a_class_hands_out_the_very_members_it_holds():
    note = note_class()
    assert note.name == "Note"
    assert [m.name for m in note.members] == ["Id", "Text", "Version"]
    assert note.primary_key_member == note.members[0]
    assert note.members[0].is_auto_increment
    assert storage.MetadataClass("Empty").primary_key_member is None
    note.name = "Renamed"
    assert note.name == "Renamed"


def test_identity_is_the_object_not_the_wrapper():
    note = note_class()
    first, again = note.members[1], note.members[1]
    assert first is not again and first == again and hash(first) == hash(again)
    assert first != note.members[2]
    assert first != "Text"


def test_a_value_holds_member_flag_and_python_value():
    member = storage.MetadataMember("System.Int32", "Age")
    value = storage.PersistentValue(member, True, 41)
    assert value.member == member and value.flag and value.value == 41
    value.value = None
    assert value.value is None and value.boxed is None
    value.value = "text"
    assert value.boxed.type_code == storage.TypeCode.String
    blank = storage.PersistentValue()
    assert blank.member is None and blank.value is None and not blank.flag


def test_a_state_adds_values_in_member_order_and_finds_them_by_name():
    note = note_class()
    state = storage.PersistentState(note)
    assert (state.status, state.id, len(state.values)) == (0, 0, 0)
    assert state.metadata == note
    state.add_value(1, False, "hello")
    state.add_value(2, True, 1)
    assert state.as_tuple() == ("hello", 1)
    assert state.as_dict() == {"Text": "hello", "Version": 1}
    assert state.find_value(note.members[2]).flag
    assert state.find_value(note.members[0]) is None
    state["Text"] = "changed"
    assert state["Text"] == "changed"
    with pytest.raises(KeyError, match="'Missing'"):
        state["Missing"]
    state.status, state.id = storage.PersistentStatus.Modified, 12
    assert (state.status, state.id) == (4, 12)


def test_an_index_past_the_members_is_refused_by_the_component():
    state = storage.PersistentState(note_class())
    with pytest.raises(HResultError) as raised:
        state.add_value(3, False, 1)
    assert raised.value.code == E_BOUNDS
    assert len(state.values) == 0


def test_the_shared_success_result_refuses_changes_with_its_message(notes):
    db, _ = notes
    success = db.update_schema()
    assert not success.has_error and success.error_code == 0 and success.error_source == ""
    assert len(success.data) == 0 and success.rows() == []
    with pytest.raises(HResultError) as raised:
        success.error_code = 5
    assert raised.value.code == E_ILLEGAL_METHOD_CALL and "cannot be changed" in raised.value.message
    assert db.update_schema() == success        # one shared object


def test_results_and_databases_come_only_from_the_library():
    with pytest.raises(TypeError, match="come from the library"):
        storage.ResultInfo()
    with pytest.raises(TypeError):
        storage.Database()
