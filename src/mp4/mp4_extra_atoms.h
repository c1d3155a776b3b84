// The atoms of encrypted video entries (ISMACryp: 'encv', 'sinf', 'frma', 'schm', 'schi', 'iKMS',
// 'iSFM') and the optional video atoms 'pasp', 'colr' and 'sdtp'.
#pragma once

#include "mp4_atom.h"

namespace mp4v2
{
namespace impl
{

// The atom of one of these types; null for any other type.
MP4Atom *CreateExtraAtom(MP4File &file, const char *type);

} // namespace impl
} // namespace mp4v2
