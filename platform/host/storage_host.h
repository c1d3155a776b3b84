// The PC's SD card (the host back-end of storage.h).
//
// - The card's content is the folder "/emu/sdcard" under the root folder; it stays when the card is
//   "removed", as the data stays on a real card.
// - A device node (e.g. "/dev/mmcblk0p1" under the root) is a plain file; its first line names the card's
//   file system ("vfat", "exfat"; anything else is an unformatted card). Creating and deleting the file
//   inserts and removes the card; a mount of a type other than the one named fails with EINVAL.
// - Mounting makes the mount point (an absent or empty folder) a symbolic link to the card folder;
//   unmounting turns it back into an empty folder. The link outlives the process, as a kernel mount does:
//   a later process's mount there fails with EBUSY, and its unmount takes the link down. A plain unmount
//   fails with EBUSY while this process has a file of the card open; a lazy one (MNT_DETACH) does not
//   wait: open files keep writing to the card.
// - Formatting writes "vfat" into the device node and empties the card folder; it fails while the card is
//   mounted, as mkfs.vfat refuses a mounted device.
// - Hot-plug events arrive on the Unix datagram socket "/emu/uevent.sock" under the root, which the
//   detection thread binds; tests send them with storage_host_send_uevent, a shell with
//   `printf 'add@/block/mmcblk0/mmcblk0p1' | socat - UNIX-SENDTO:$CAMERA_ROOT/emu/uevent.sock`.
#pragma once

// Sends one uevent message to the detection thread's socket; 0, or -1 when nobody listens.
int storage_host_send_uevent(const char *message);
