// The atoms of encrypted video entries (ISMACryp: 'encv', 'sinf', 'frma', 'schm', 'schi', 'iKMS',
// 'iSFM') and the optional video atoms 'pasp', 'colr' and 'sdtp'.
#pragma once

#include "mp4_atom.h"

namespace mp4v2
{
namespace impl
{

// The factory's rows of these types.
extern const MP4AtomMaker EXTRA_ATOMS[];
extern const size_t EXTRA_ATOMS_COUNT;

} // namespace impl
} // namespace mp4v2
