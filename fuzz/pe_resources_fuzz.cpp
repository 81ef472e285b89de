// Feeds arbitrary bytes to the PE resource reader twice: as a whole file
// (headers, resource directory, version block) and as a version block on
// its own. Beyond not crashing or reading outside the input, every string
// it returns must already be clean, and a resource it reads must lie
// inside the file and within its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "native-core/application_metadata/metadata.hpp"
#include "native-core/application_metadata/pe_resources.hpp"

namespace {

using namespace application_metadata;

void check_clean(const std::optional<std::string>& text) {
    if (text && (text->size() > max_text_value_bytes || clean_text_value(*text) != text))
        std::abort();
}

void check_block(base::ByteView block) {
    const VersionStrings strings = read_version_strings(block);
    check_clean(strings.product);
    check_clean(strings.company);
    check_clean(strings.product_version);
    check_clean(strings.file_description);
    if (auto key = first_translation_key(block); key && key->size() != 8)
        std::abort();
    (void)find_version_value(block, "\\");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView input(data, size);
    check_block(input);

    const auto image = PeImage::open(input);
    if (!image)
        return 0;
    if (const auto block = read_version_block(input)) {
        if (block->empty() || block->size() > max_version_block_bytes)
            std::abort();
        check_block(*block);
    }
    for (const std::uint16_t type : {resource_type_icon, resource_type_group_icon}) {
        for (const ResourceName& name : image->resource_names(type)) {
            const auto found = image->find_resource(type, name);
            if (!found)
                continue;
            const bool inside =
                found->file_offset <= size && found->size <= size - found->file_offset;
            const auto bytes = image->read_resource(*found, 4096);
            if (bytes && (!inside || bytes->empty() || bytes->size() > 4096))
                std::abort();
        }
    }
    return 0;
}
