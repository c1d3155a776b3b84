// The media program: run by a CGI web server once per HTTP request under /cgi-bin/media.cgi, it lists,
// counts, pages through and deletes the recorded photos (/mnt/DCIM/101TAVO_IMG, media type 0) and videos
// (/mnt/DCIM/100TAVO_VID, media type 1) and answers in JSON.
//
// Input: REQUEST_METHOD, REQUEST_URI (PATH_INFO where the server sets it), QUERY_STRING, HTTP_HOST,
// CONTENT_LENGTH and the request body on standard input; settings as in media_settings.h.
// Output: "Content-Type:application/json" and an empty line, then one JSON answer whose member "code"
// carries the result. Diagnostics go to standard error only.
//
//   GET  /api/v1/getdirectories   media_type=M
//   GET  /api/v1/getmediacount    media_type=M&path=P
//   GET  /api/v1/getmedialist     media_type=M&path=P&start=S&count=K
//   POST /api/v1/deletemedialist  {"media_type": M, "paths": [download URL, ...]}
//   POST /api/v1/deletemediadirectories  (always 400 "SDK not supported")
#pragma once

// Serves the request of the process's environment; returns the exit status (0, or -1 for a refused URL or
// a missing query or body).
int media_cgi_main(void);

// The folder removal that the program does not offer (its request answers "SDK not supported"): the body
// {"media_type": M, "paths": [folder, ...]} empties each named media folder of type M of its files; prints
// the answer and returns json_print's result.
int deletemedia_directories_response_action(const char *body);
