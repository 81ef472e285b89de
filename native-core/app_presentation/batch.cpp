/*
 * Answers a batch of process names with display names and icons. Acceptable names are split into
 * cache hits and misses under one lock; the misses are then described from a single process list
 * with no lock held, and a second lock stores the new answers that may be kept. The cache can
 * change between the two locks, so the second step looks each name up again.
 */
#include "native-core/app_presentation/batch.hpp"

#include <utility>

#include "native-core/app_presentation/icons.hpp"
#include "native-core/app_presentation/names.hpp"
#include "native-core/base/text.hpp"
#include "native-core/platform/process_list.hpp"

namespace app_presentation {

namespace {

// When several processes share the name, the one started last wins; on equal start times the
// strict comparison keeps the first in list order. The result points at an entry of `list`, so use
// it while the list is alive and unchanged.
const platform::ProcessInfo* latest_process(const platform::ProcessList& list,
                                            std::string_view name) {
    const platform::ProcessInfo* latest = nullptr;
    for (const auto& [pid, process] : list.processes()) {
        if (process.name == name && (latest == nullptr || process.start_time > latest->start_time))
            latest = &process;
    }
    return latest;
}

ApplicationPresentation present_missing(const platform::ProcessList& list, const std::string& name,
                                        const application_metadata::RiotSources& riot) {
    if (const platform::ProcessInfo* process = latest_process(list, name);
        process != nullptr && process->executable) {
        if (auto title = present_process_record(*process->executable, name, riot)) {
            // The cache key is the bare process name, so a name many programs share must not be
            // kept. Suffixes go first: "Game-Win64-Shipping.exe" becomes "Game", which is generic,
            // and the answer is not cacheable.
            const bool cacheable = !application_metadata::is_tft_gameplay_name(name) &&
                                   !is_generic_name(strip_build_suffixes(name));
            return {.name = name,
                    .display_name = std::move(title->display_name),
                    .icon_data_url = executable_icon(*process->executable),
                    .from_process = true,
                    .cacheable = cacheable};
        }
    }
    return {.name = name,
            .display_name = present_name_only(name),
            .icon_data_url = std::nullopt,
            .from_process = false,
            .cacheable = false};
}

}  // namespace

PresentationCache& presentation_cache() {
    static PresentationCache cache;
    return cache;
}

bool is_presentable_name(std::string_view name) {
    if (name.empty() || name.size() > max_process_name_bytes)
        return false;
    // `decode_utf8` moves `i` past the character it reads, hence no increment here.
    for (std::size_t i = 0; i < name.size();) {
        const char32_t c = base::decode_utf8(name, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'/' || c == U':' || c == U'\\')
            return false;
    }
    return true;
}

std::vector<ApplicationPresentation> present_applications(
    std::span<const std::string> names, PresentationCache& cache,
    platform::ProcessSource& processes, const application_metadata::RiotSources& riot) {
    std::vector<const std::string*> kept;
    for (const std::string& name : names) {
        // Only accepted names count towards the limit: of 70 names with 10 unacceptable ones, the
        // other 60 are all answered.
        if (kept.size() == max_batch_names)
            break;
        if (is_presentable_name(name))
            kept.push_back(&name);
    }

    std::vector<ApplicationPresentation> answers;
    std::vector<const std::string*> missing;
    {
        // A cache poisoned elsewhere is still used: its entries are whole
        // answers, each inserted in one step.
        auto entries = cache.lock();
        for (const std::string* name : kept) {
            if (const auto found = entries->find(*name); found != entries->end())
                answers.push_back(found->second);
            else
                missing.push_back(name);
        }
    }
    // Also covers a batch with no acceptable name; either way no process list is read.
    if (missing.empty())
        return answers;

    // One process list for the whole batch.
    platform::ProcessList list(processes);
    list.refresh_all();
    std::vector<ApplicationPresentation> built;
    built.reserve(missing.size());
    for (const std::string* name : missing) built.push_back(present_missing(list, *name, riot));

    {
        auto entries = cache.lock();
        for (const ApplicationPresentation& answer : built) {
            if (!answer.cacheable)
                continue;
            // The size limit stops new keys only. A name already present is still overwritten when
            // the cache is full.
            if (const auto found = entries->find(answer.name); found != entries->end())
                found->second = answer;
            else if (entries->size() < max_cached_presentations)
                entries->emplace(answer.name, answer);
        }
    }
    // Moved only now, because the cache loop above copies from `built`.
    for (ApplicationPresentation& answer : built) answers.push_back(std::move(answer));
    return answers;
}

std::vector<ApplicationPresentation> present_applications(std::span<const std::string> names) {
    return present_applications(names, presentation_cache(), platform::system_process_source(),
                                application_metadata::RiotSources::system());
}

}  // namespace app_presentation
