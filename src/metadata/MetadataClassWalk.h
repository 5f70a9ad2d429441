// MetadataClass::ForEachMember, kept beside the class so that callers inline it.
#pragma once

#include "metadata/MetadataClass.h"
#include "base/Vectors.h"

namespace MorvaneData::Storage::impl {

template <class Visit> bool MetadataClass::ForEachMember(Visit&& visit) const {
    for (uint32_t position = 0;; ++position) {
        // A reference taken each round keeps this vector alive through the visit, even if visit
        // replaces Members.
        Platform::com_ptr<MemberVector> members = m_members;
        if (position >= SizeOf(members.get())) return false;
        Platform::com_ptr<abi::IMetadataMember> item = ElementAt(members.get(), position);
        MetadataMember* member = ImplementationOf<MetadataMember>(Platform::CheckPointer(item.get()));
        // If visit removes the current member, the next one moves into its position and is passed
        // over.
        if (visit(*member, position)) return true;
    }
}

}  // namespace MorvaneData::Storage::impl
