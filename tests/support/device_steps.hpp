// The shared session steps of a Bluetooth device (ble/session.hpp) with
// their outcomes in the device's own detail codes, as its state would show
// them: the device tests assert on the codes a user sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tl/expected.hpp>
#include <utility>

#include "native-core/ble/session.hpp"

namespace test_support {

template <class Detail>
using DetailOf = Detail (*)(ble::Outcome);

template <class Detail>
rt::Task<tl::expected<ble::AdapterHandle, Detail>> open_adapter_as(
    DetailOf<Detail> detail_of, std::shared_ptr<ble::Central> central) {
    auto opened = co_await ble::open_adapter(std::move(central));
    if (opened)
        co_return std::move(*opened);
    co_return tl::unexpected(detail_of(opened.error()));
}

template <class Detail>
rt::Task<tl::expected<std::size_t, Detail>> scan_as(DetailOf<Detail> detail_of,
                                                    ble::AdapterHandle adapter,
                                                    std::shared_ptr<ble::PeripheralMap> peripherals,
                                                    std::shared_ptr<ble::Device> device,
                                                    std::uint64_t generation) {
    auto scanned = co_await ble::scan(std::move(adapter), std::move(peripherals), std::move(device),
                                      generation);
    if (scanned)
        co_return *scanned;
    co_return tl::unexpected(detail_of(scanned.error()));
}

template <class Detail>
rt::Task<Detail> connect_and_stream_as(DetailOf<Detail> detail_of, ble::PeripheralHandle peripheral,
                                       std::shared_ptr<ble::Device> device,
                                       std::uint64_t generation) {
    auto ended =
        co_await ble::connect_and_stream(std::move(peripheral), std::move(device), generation);
    co_return detail_of(ended);
}

}  // namespace test_support
