#pragma once

#include "net/request_target.h"

#include <string>

class PelmRun;

// The calls of the update run; the request operation builds the whole
// target around them (request_target() in net/request_target.h).

// The file list: method "ClientFiles" with the client, platform and version.
ServiceCall file_list_target(const PelmRun& run);

// One file: method "downloadFile" with the client and the server's name of
// the file, escaped.
ServiceCall download_target(const PelmRun& run, const std::string& key);

// A server file name as the download target carries it: a field value
// (kFieldValue in net/request_target.h).
std::string escape_file_name(const std::string& key);
