/*
 * Builds the update run's two service calls, each a method name with named fields, and
 * percent-encodes a server file name as a field value so the download call can carry it.
 */
#include "app/request_targets.h"

#include "app/pelm_run.h"

ServiceCall file_list_target(const PelmRun& run)
{
    return { "ClientFiles", { { "LicGUID", run.client_id }, { "Platform", "linux" }, { "Version", kProgramVersion } } };
}

ServiceCall download_target(const PelmRun& run, const std::string& key)
{
    // Offers zip; whether a reply actually came compressed is read from its Archive attribute when
    // the file is written.
    return { "downloadFile", { { "LicGUID", run.client_id }, { "ArchTypes", "zip" }, { "FileName", escape_file_name(key) } } };
}

std::string escape_file_name(const std::string& key)
{
    std::string out;
    // Encoding never shrinks the text, so the key's length is a lower bound.
    out.reserve(key.size());
    append_percent_encoded(out, key, kFieldValue);
    return out;
}
