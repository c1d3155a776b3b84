// The RTSP server's budget for one request (qv_request_scan.h), kept on the bytes on their way from the
// socket to the library, which reads a message's head and body into memory whole before it looks at them:
// a client that runs over it is closed. The library's own limit on an announced body holds beside it.
#pragma once

// Makes every TCP connection of GIO in this process (the RTSP server's accepted clients among them) pass its
// input through a QV_RequestScan from its first read on: a read that runs over the budget fails, which ends
// the client. The socket is read a buffer at a time, however few bytes the reader asks for. Idempotent;
// call it before the connections are made.
void QV_RequestLimitInstall(void);
