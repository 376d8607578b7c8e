#pragma once
// The keyboard command loop's dispatch, for the delay mode and the disk-only mode.
void DispatchKey(int key);
void DispatchKeyDiskOnly(int key);
