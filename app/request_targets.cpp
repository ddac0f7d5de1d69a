#include "app/request_targets.h"

#include "app/pelm_run.h"
#include "net/request_target.h"

namespace {

std::string project_head(const PelmRun& run)
{
    return run.path.isEmpty() ? "project~" : "project/";
}

} // namespace

std::string file_list_target(const PelmRun& run)
{
    return project_head(run) + "ClientFiles?LicGUID=" + run.client_id + "&Platform=linux&Version=" + kProgramVersion;
}

std::string download_target(const PelmRun& run, const std::string& key)
{
    std::string target;
    target.reserve(1024);
    target = project_head(run);
    target += "downloadFile?LicGUID=";
    target += run.client_id;
    target += "&ArchTypes=zip&FileName=";
    target += escape_file_name(key);
    return target;
}

std::string escape_file_name(const std::string& key)
{
    std::string out;
    out.reserve(key.size());
    append_percent_encoded(out, key, kFieldValue);
    return out;
}
