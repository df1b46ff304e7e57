#pragma once
// Reading a little-endian field out of bytes that may be too short: PE headers of the
// loaded game, or of a game file read from disk. Platform-free.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace REL
{
	// Copies the `T` at `offset` into `value`; false, and `value` untouched, when the
	// bytes end before it does.
	template <class T>
		requires std::is_trivially_copyable_v<T>
	bool read_at(std::span<const std::uint8_t> bytes, std::size_t offset, T& value)
	{
		if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
			return false;
		}
		std::memcpy(&value, bytes.data() + offset, sizeof(T));
		return true;
	}
}
