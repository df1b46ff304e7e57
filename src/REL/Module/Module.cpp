#include "REL/Module.h"

#include <clocale>
#include <vector>

#include <windows.h>

#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		// The code page the file system functions use for narrow paths: UTF-8 when the
		// C runtime runs in a UTF-8 locale, else the one AreFileApisANSI selects.
		UINT file_api_code_page()
		{
			if (::___lc_codepage_func() == CP_UTF8) {
				return CP_UTF8;
			}
			return ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
		}

		std::wstring widen_path(const char* path, int length)
		{
			const UINT code_page = file_api_code_page();
			const int size = ::MultiByteToWideChar(code_page, 0, path, length, nullptr, 0);
			std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
			if (size > 0) {
				::MultiByteToWideChar(code_page, 0, path, length, wide.data(), size);
			}
			return wide;
		}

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

		char path[MAX_PATH];
		const DWORD length = ::GetModuleFileNameA(handle, path, MAX_PATH);
		if (length == 0) {
			SFSE::log::fatal("failed to obtain file name");
		}
		_filename = widen_path(path, static_cast<int>(length));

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
