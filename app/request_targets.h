#pragma once

#include <string>

class PelmRun;

// The request paths of the update run. Every one starts "project", then "~"
// when the server address has no path of its own or "/" when it has one.

// The file list: method "ClientFiles" with the client, platform and version.
std::string file_list_target(const PelmRun& run);

// One file: method "downloadFile" with the client and the server's name of
// the file, escaped.
std::string download_target(const PelmRun& run, const std::string& key);

// A server file name as the download target carries it: a field value
// (kFieldValue in net/request_target.h).
std::string escape_file_name(const std::string& key);
