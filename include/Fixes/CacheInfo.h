#pragma once
// What `GetEditorIDCacheInfo` tells another plugin about the editor-ID cache: a small,
// versioned struct whose first field, set by the caller, says how many bytes it has.
// Later versions only add fields at the end; a caller with an older, shorter struct gets
// the fields it knows and nothing is written past its size, nor into the size itself.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Fixes
{
	struct CacheInfo
	{
		std::uint32_t size;
		std::uint32_t enabled;
		std::uint64_t count;
		std::uint16_t version[4];
	};
	static_assert(sizeof(CacheInfo) == 24);
	static_assert(offsetof(CacheInfo, enabled) == 4);
	static_assert(offsetof(CacheInfo, count) == 8);
	static_assert(offsetof(CacheInfo, version) == 16);

	// Fills the fields of `out` that lie wholly within its `size` bytes. False, writing
	// nothing, for a null `out` or a size that does not cover the size field itself.
	inline bool fill_cache_info(CacheInfo* out, bool enabled, std::uint64_t count, std::array<std::uint16_t, 4> version) noexcept
	{
		if (out == nullptr) {
			return false;
		}
		std::uint32_t size = 0;
		std::memcpy(&size, out, sizeof(size));
		if (size < sizeof(size)) {
			return false;
		}
		// Byte by byte through the caller's memory: a shorter struct is no CacheInfo.
		auto* const bytes = reinterpret_cast<unsigned char*>(out);
		const auto write = [&](std::size_t offset, const void* value, std::size_t width) {
			if (offset + width <= size) {
				std::memcpy(bytes + offset, value, width);
			}
		};
		const std::uint32_t on = enabled ? 1 : 0;
		write(offsetof(CacheInfo, enabled), &on, sizeof(on));
		write(offsetof(CacheInfo, count), &count, sizeof(count));
		write(offsetof(CacheInfo, version), version.data(), sizeof(std::uint16_t) * version.size());
		return true;
	}
}
