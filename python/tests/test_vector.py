"""Vectors as Python sequences: the members of a class, the values of a state, parameters."""

import pytest

import morvanedata_storage as storage


@pytest.fixture
def members():
    cls = storage.MetadataClass("T")
    for name in "abcd":
        cls.add_member("System.Int32", name)
    return cls.members


def names(vector):
    return [member.name for member in vector]


def test_length_iteration_and_positions(members):
    assert len(members) == 4
    assert names(members) == ["a", "b", "c", "d"]
    assert members[-1].name == "d"
    assert names(members[1:3]) == ["b", "c"]
    assert members.index(members[2]) == 2
    assert members[0] in members


def test_changes_are_seen_by_the_class_that_holds_the_vector(members):
    cls = storage.MetadataClass("T")
    cls.members = members
    members.append(storage.MetadataMember("System.String", "e"))
    members.insert(0, storage.MetadataMember("System.String", "z"))
    del members[1]
    members[1] = storage.MetadataMember("System.String", "y")
    assert names(cls.members) == ["z", "y", "c", "d", "e"]
    assert members.pop().name == "e"
    del members[0:2]
    assert names(cls.members) == ["c", "d"]
    members.clear()
    assert len(cls.members) == 0


def test_iteration_reads_in_batches_past_one_batch():
    cls = storage.MetadataClass("Wide")
    for i in range(600):
        cls.add_member("System.Int32", f"c{i}")
    assert names(cls.members) == [f"c{i}" for i in range(600)]


def test_a_position_out_of_range_raises_index_error_and_changes_nothing(members):
    with pytest.raises(IndexError, match="position 4 is out of range"):
        members[4]
    with pytest.raises(IndexError):
        members[-5] = storage.MetadataMember()
    with pytest.raises(IndexError):
        del members[10]
    assert len(members) == 4


def test_elements_of_another_class_are_refused(members):
    with pytest.raises(TypeError, match="holds MetadataMember objects"):
        members.append(storage.MetadataClass("Wrong"))
    with pytest.raises(TypeError):
        members.append(3)
    with pytest.raises(TypeError, match="positions are int"):
        members["a"]
    assert len(members) == 4


def test_a_class_assigned_a_plain_list_gets_a_vector_of_it():
    cls = storage.MetadataClass("T")
    cls.members = [storage.MetadataMember("System.Int32", "x"), None]
    assert len(cls.members) == 2 and cls.members[1] is None


def test_values_vectors_box_on_the_way_in_and_unbox_on_the_way_out():
    values = storage.Vector.of_values([1, "two", None, 2.5, True])
    assert list(values) == [1, "two", None, 2.5, True]
    values[0] = 2**40
    assert values[0] == 2**40

