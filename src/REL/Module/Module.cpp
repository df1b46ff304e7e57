#include "REL/Module.h"

#include <optional>
#include <vector>

#include <windows.h>

#include "Platform/PluginModule.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		// The ProductVersion text of the version resource in the language-neutral block
		// "040904B0"; no value when the file has none.
		std::optional<std::wstring> product_version(const std::wstring& file)
		{
			DWORD ignored = 0;
			const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
			if (size == 0) {
				return std::nullopt;
			}
			std::vector<std::byte> block(size);
			if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
				return std::nullopt;
			}
			void* value = nullptr;
			UINT length = 0;
			if (!::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &value, &length) ||
				value == nullptr) {
				return std::nullopt;
			}
			// The length counts the terminating zero when there is one.
			std::wstring text(static_cast<const wchar_t*>(value), length);
			if (const auto end = text.find(L'\0'); end != text.npos) {
				text.resize(end);
			}
			return text;
		}
	}

	Module& Module::get()
	{
		static Module module;
		return module;
	}

	Module::Module()
	{
		const HMODULE handle = ::GetModuleHandleA(nullptr);
		_base = reinterpret_cast<std::uintptr_t>(handle);

		// Read wide: a narrow name turns letters outside the ANSI code page into "?" and
		// stops at 260 characters, and the version resource is then not found.
		_filename = Platform::module_file_name(handle);
		if (_filename.empty()) {
			SFSE::log::fatal("failed to obtain file name");
		}

		const auto text = product_version(_filename);
		if (!text) {
			SFSE::log::fatal("failed to obtain file version");
		}
		const auto version = parse_product_version(*text);
		if (!version) {
			// A version that is not four numbers names no game build: no Address
			// Library file could match it.
			SFSE::log::fatal(fmt::format(L"invalid game version: {}", *text));
		}
		_version = *version;

		// The loader mapped the headers at the base; they end at SizeOfHeaders.
		const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(handle);
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const std::uint8_t*>(handle) + dos->e_lfanew);
		const std::span headers(reinterpret_cast<const std::uint8_t*>(handle), nt->OptionalHeader.SizeOfHeaders);
		const auto sections = read_sections(headers);
		for (std::size_t kind = 0; kind < Segment::total; ++kind) {
			if (sections[kind].found) {
				_segments[kind] = Segment(_base, _base + sections[kind].virtual_address, sections[kind].virtual_size);
			}
		}
	}
}
