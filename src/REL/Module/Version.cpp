/*
 * Writes a four-part version as text with a chosen separator, and reads one back from narrow or
 * wide text. Both parsing overloads run the same template, which cuts the text at its dots and
 * gives each piece to read_piece; one piece without a usable number rejects the whole text.
 */
#include "REL/Version.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace REL
{
	std::string Version::string(char separator) const
	{
		return fmt::format("{}{}{}{}{}{}{}", _parts[0], separator, _parts[1], separator, _parts[2], separator, _parts[3]);
	}

	std::wstring Version::wstring(wchar_t separator) const
	{
		return fmt::format(L"{}{}{}{}{}{}{}", _parts[0], separator, _parts[1], separator, _parts[2], separator, _parts[3]);
	}

	namespace
	{
		template <class Char>
		constexpr bool is_space(Char c)
		{
			return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
		}

		// One piece read as strtol/wcstol read it in base 10, but refusing a piece
		// without digits and a value outside the signed 32-bit range instead of
		// answering 0 or a clamped value.
		template <class Char>
		std::optional<std::int32_t> read_piece(std::basic_string_view<Char> piece)
		{
			std::size_t i = 0;
			while (i < piece.size() && is_space(piece[i])) {
				++i;
			}
			bool negative = false;
			if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
				negative = piece[i] == '-';
				++i;
			}
			// One above the largest signed 32-bit value, so that the magnitude of -2147483648
			// still passes. Testing it after each digit also keeps the 64-bit sum from overflowing
			// on a long run of digits.
			constexpr std::int64_t limit = std::int64_t{ 1 } << 31;
			std::int64_t magnitude = 0;
			bool any_digit = false;
			for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
				any_digit = true;
				magnitude = magnitude * 10 + (piece[i] - '0');
				if (magnitude > limit) {
					return std::nullopt;
				}
			}
			if (!any_digit) {
				return std::nullopt;
			}
			const std::int64_t value = negative ? -magnitude : magnitude;
			// Stops +2147483648, which the loop lets through for the sake of its negative.
			if (value > limit - 1) {
				return std::nullopt;
			}
			return static_cast<std::int32_t>(value);
		}

		template <class Char>
		std::optional<Version> parse(std::basic_string_view<Char> text)
		{
			Version version;
			std::size_t start = 0;
			for (std::size_t part = 0; part < 4; ++part) {
				const std::size_t dot = text.find(Char('.'), start);
				const auto piece = text.substr(start, dot == text.npos ? text.npos : dot - start);
				const auto value = read_piece(piece);
				if (!value) {
					return std::nullopt;
				}
				version[part] = static_cast<Version::value_type>(*value);
				// Fewer than four pieces are accepted: "1.7" sets two parts and leaves the others
				// as Version made them. Text behind a fourth dot is ignored.
				if (dot == text.npos) {
					break;
				}
				// After a trailing dot this equals the text's length; the next piece is then empty
				// and is refused.
				start = dot + 1;
			}
			return version;
		}
	}

	std::optional<Version> parse_product_version(std::wstring_view text) { return parse(text); }
	std::optional<Version> parse_product_version(std::string_view text) { return parse(text); }
}
