#include "control/link_entity.h"

// Provided by the shared control state (camera_state): index 0..2 of the first small-protocol link active
// within the window, or -1.
int link_find_active(uint16_t window_ms);

int link_get_active_link(link_pack_info *reply, uint16_t window_ms)
{
    int index = link_find_active(window_ms);
    if (index < 0) return 0;
    reply->prot_type = LINK_PROT_SMALL;
    reply->link_id = uint8_t(index);
    return 1;
}
