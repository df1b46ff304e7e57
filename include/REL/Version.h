#pragma once
// A game version: four unsigned 16-bit parts, most significant first (1.15.216.0).
//
// The text form joins the parts in decimal with a separator of the caller's choice:
// "." in messages, "-" in Address Library file names, "_" in shared-mapping names.
// `parse_product_version` reads the ProductVersion text of an executable's version
// resource. Platform-free.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace REL
{
	class Version
	{
	public:
		using value_type = std::uint16_t;

		constexpr Version() noexcept = default;
		constexpr Version(value_type major, value_type minor, value_type patch, value_type build) noexcept :
			_parts{ major, minor, patch, build }
		{}

		[[nodiscard]] constexpr value_type operator[](std::size_t index) const noexcept { return _parts[index]; }
		[[nodiscard]] constexpr value_type& operator[](std::size_t index) noexcept { return _parts[index]; }

		[[nodiscard]] constexpr value_type major() const noexcept { return _parts[0]; }
		[[nodiscard]] constexpr value_type minor() const noexcept { return _parts[1]; }
		[[nodiscard]] constexpr value_type patch() const noexcept { return _parts[2]; }
		[[nodiscard]] constexpr value_type build() const noexcept { return _parts[3]; }

		[[nodiscard]] std::string string(char separator = '.') const;
		[[nodiscard]] std::wstring wstring(wchar_t separator = L'.') const;

		friend constexpr bool operator==(const Version&, const Version&) noexcept = default;

	private:
		std::array<value_type, 4> _parts{};
	};

	// Splits `text` on "." from the left and reads at most four pieces as base-10 signed
	// 32-bit numbers (leading white space and a sign accepted, reading stops at the
	// first non-digit), each kept as its low 16 bits; parts without a piece stay 0.
	// No value when a piece taken holds no number at all or lies outside the signed
	// 32-bit range: such a version names no game build.
	[[nodiscard]] std::optional<Version> parse_product_version(std::wstring_view text);
	[[nodiscard]] std::optional<Version> parse_product_version(std::string_view text);
}
