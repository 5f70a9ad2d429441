// Strings made in an ObjectBlock (PlatformCreateStringIn), as the platform's other objects in
// such a block see them.
#pragma once

#include "Platform/abi_component.h"

namespace Platform::abi {

// A new reference to string for an object made in block: a string made in that same block is
// shared, as the objects of one block live and die together; any other string is duplicated as
// WindowsDuplicateString does (which copies a string of some other block).
HRESULT DuplicateStringFor(const ObjectBlock* block, HSTRING string, HSTRING* newString) noexcept;

}  // namespace Platform::abi
