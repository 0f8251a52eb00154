/*
 * Reads the USB topology of a Windows host. Host controllers and hubs are opened as device files
 * and queried with hub I/O controls, while device instances come from SetupAPI properties. Opened
 * devices are wrapped in Win32Handle, and Raw hands the HANDLE back to the I/O control calls.
 * Names come back as length-prefixed UTF-16 structures: each is fetched twice, first for its
 * length and then with a buffer large enough for the whole name, and NameAfter decodes it to
 * UTF-8. OpenHub takes the hub names that RootHubName and ExtHubName return, and failures carry
 * the system's message text for the error code.
 */
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // SetupDiGetDevicePropertyW needs Vista or later
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <windows.h>
#include <initguid.h>  // defines the DEVPKEY_* constants in this file
#include <devpkey.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <winioctl.h>
#include <usbioctl.h>
// clang-format on

#include "tarnportinfo/windows/win32_topology.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "tarnportinfo/tarnportinfo.h"
#include "tarnportinfo/utf16.h"

namespace tarn::tarnportinfo::windows {
namespace {

// Wide and Narrow rely on this to copy char16_t units into wchar_t and to read wchar_t text as
// UTF-16 bytes.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "WCHAR is UTF-16 on Windows");

// Buffer sizes the hub driver expects.
constexpr DWORD kNodeInformationSize = 76;
constexpr DWORD kNodeConnectionInformationSize = 368;
// The fixed buffers below are cast to these structures, so each structure must fit in its buffer.
static_assert(sizeof(USB_NODE_INFORMATION) <= kNodeInformationSize);
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) <= kNodeConnectionInformationSize);

constexpr ErrorKind kShortName{"reported name length too small"};

std::wstring Wide(std::string_view text) {
  const std::u16string u = utf16::FromUtf8(text);
  return std::wstring(u.begin(), u.end());
}

std::string Narrow(const wchar_t* text, size_t chars) {
  // chars counts wchar_t units; BytesToString drops the NULs at both ends of the text.
  return utf16::BytesToString(std::span(reinterpret_cast<const uint8_t*>(text), chars * sizeof(wchar_t)));
}

// The system's text for an error code.
Error SystemError(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call allocates the buffer and stores its address
  // through the buffer argument, hence the address of buf cast to wchar_t*. n is the character
  // count without the terminator, and 0 means no text was produced.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(buf, n) : fmt::format("error {}", code);
  // The buffer belongs to the caller and must be released with LocalFree.
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return Error::Format("{}: {}", what, text);
}

// Must run right after the failing call, before any other call can change the thread's last error.
Error LastError(std::string_view what) { return SystemError(what, GetLastError()); }

// Owns one HANDLE alone and closes it on destruction; copying is deleted so the handle is never
// closed twice.
struct Win32Handle : Handle {
  explicit Win32Handle(HANDLE h) : h(h) {}
  ~Win32Handle() override { CloseHandle(h); }
  Win32Handle(const Win32Handle&) = delete;
  Win32Handle& operator=(const Win32Handle&) = delete;
  HANDLE h;
};

// The handle must have been created by openDev; for any other Handle subclass this cast is
// invalid.
HANDLE Raw(Handle& handle) { return static_cast<Win32Handle&>(handle).h; }

Result<std::unique_ptr<Handle>> openDev(const std::string& name) {
  // Failure is signalled by INVALID_HANDLE_VALUE, not by null.
  HANDLE h =
      CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastError("CreateFile"));
  return std::unique_ptr<Handle>(std::make_unique<Win32Handle>(h));
}

Status Ioctl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  if (!DeviceIoControl(h, code, in, inSize, out, outSize, returned, nullptr))
    return Fail(LastError("DeviceIoControl"));
  return Ok();
}

// Decodes the UTF-16 name that follows a header of headerSize bytes, up to the reported total length.
std::string NameAfter(const std::vector<uint8_t>& buf, size_t headerSize, size_t actualLength) {
  // Clamping to the buffer size stops a reported length larger than the buffer from reading past
  // its end. Example: a 40-byte buffer, header 8 and length 30 decode bytes 8 to 29, which are 11
  // units.
  const size_t end = std::min(buf.size(), actualLength);
  if (end <= headerSize) return {};
  return utf16::BytesToString(std::span(buf).subspan(headerSize, end - headerSize));
}

// The USB_NODE_CONNECTION_NAME / _DRIVERKEY_NAME exchange: learn the length with the bare structure,
// then ask again with a buffer that holds the whole name.
template <typename T>
Result<std::string> ConnectionName(HANDLE hub, DWORD code, uint32_t port, size_t extra) {
  // The name starts right after ActualLength; with ConnectionIndex and ActualLength as two ULONGs,
  // that is 8 bytes.
  constexpr size_t header = offsetof(T, ActualLength) + sizeof(ULONG);
  T bare{};
  bare.ConnectionIndex = port;
  DWORD returned = 0;
  // The bare structure has no room for a real name. What this call yields is the total length the
  // driver reports in ActualLength.
  TRY(Ioctl(hub, code, &bare, sizeof(bare), &bare, sizeof(bare), &returned));
  // A length no greater than the header leaves no room for even one name character.
  if (bare.ActualLength <= header) return Fail(kShortName);

  // The buffer is at least sizeof(T), so writing ConnectionIndex and reading ActualLength through
  // the cast stay inside it. Example: ActualLength 40 with extra 0 gives a 40-byte buffer and a
  // 16-unit name.
  std::vector<uint8_t> buf(std::max<size_t>(bare.ActualLength + extra, sizeof(T)));
  auto* full = reinterpret_cast<T*>(buf.data());
  // The second request goes in a fresh buffer, so the port has to be set again.
  full->ConnectionIndex = port;
  TRY(Ioctl(hub, code, buf.data(), static_cast<DWORD>(buf.size()), buf.data(), static_cast<DWORD>(buf.size()),
            &returned));
  // The length from the second reply is used, since it describes the name that was actually
  // written.
  return NameAfter(buf, header, full->ActualLength);
}

// A device instance opened in a device information set of its own.
class SetupDiDevice : public DeviceInstance {
 public:
  // Each instance gets its own device information set, so instances can be opened and freed
  // independently. On failure the set is destroyed here; on success the new object owns it.
  static Result<std::unique_ptr<DeviceInstance>> New(const std::string& instanceId) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    if (set == INVALID_HANDLE_VALUE) return Fail(LastError("SetupDiCreateDeviceInfoList"));
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiOpenDeviceInfoW(set, Wide(instanceId).c_str(), nullptr, DIOD_INHERIT_CLASSDRVS, &data)) {
      // The error is captured before the cleanup call, which could otherwise replace the last
      // error.
      Error err = LastError("SetupDiOpenDeviceInfo");
      SetupDiDestroyDeviceInfoList(set);
      return Fail(std::move(err));
    }
    return std::unique_ptr<DeviceInstance>(new SetupDiDevice(set, data));
  }

  ~SetupDiDevice() override { SetupDiDestroyDeviceInfoList(set_); }
  SetupDiDevice(const SetupDiDevice&) = delete;
  SetupDiDevice& operator=(const SetupDiDevice&) = delete;

  struct Property {
    DEVPROPTYPE type = 0;
    std::vector<uint8_t> bytes;
  };

  Result<Property> GetProperty(const DEVPROPKEY& key) {
    Property p;
    DWORD size = 0;
    // With no buffer this call only learns the size and type, and it is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER. Any other error ends the query.
    if (!SetupDiGetDevicePropertyW(set_, &data_, &key, &p.type, nullptr, 0, &size, 0)) {
      const DWORD code = GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER) return Fail(SystemError("SetupDiGetDeviceProperty", code));
    }
    // size now holds the byte count reported by the first call.
    p.bytes.resize(size);
    if (!SetupDiGetDevicePropertyW(set_, &data_, &key, &p.type, p.bytes.data(), size, &size, 0)) {
      return Fail(LastError("SetupDiGetDeviceProperty"));
    }
    return p;
  }

  Result<std::string> StringProperty(const DEVPROPKEY& key) {
    const Property p = TRY(GetProperty(key));
    // Only DEVPROP_TYPE_STRING is accepted; its bytes end in a NUL, which BytesToString trims.
    if (p.type != DEVPROP_TYPE_STRING) return Fail(kErrUnexpectedPropertyType);
    return utf16::BytesToString(p.bytes);
  }

  Result<std::unique_ptr<DeviceInstance>> Parent() override {
    const std::string parent = TRY(StringProperty(DEVPKEY_Device_Parent));
    // The parent is opened by its instance ID into a new set, independent of this one.
    return New(parent);
  }

  Result<std::string> DriverKey() override { return StringProperty(DEVPKEY_Device_Driver); }

 private:
  SetupDiDevice(HDEVINFO set, SP_DEVINFO_DATA data) : set_(set), data_(data) {}
  HDEVINFO set_;
  SP_DEVINFO_DATA data_;
};

}  // namespace

Result<std::unique_ptr<Handle>> Win32Topology::OpenHostController(unsigned n) {
  // For example, n = 0 opens "\\.\HCD0".
  return openDev(fmt::format("\\\\.\\HCD{}", n));
}

Result<std::string> Win32Topology::RootHubName(Handle& controller) {
  USB_ROOT_HUB_NAME bare{};
  DWORD returned = 0;
  TRY(Ioctl(Raw(controller), IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, &bare, sizeof(bare), &returned));
  // In this structure only ActualLength comes before the name.
  constexpr size_t header = sizeof(ULONG);
  if (bare.ActualLength <= header) return Fail(kShortName);

  // Allocated as plain bytes; the reply is read through a cast to USB_ROOT_HUB_NAME.
  std::vector<uint8_t> buf(bare.ActualLength + 4);
  TRY(Ioctl(Raw(controller), IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, buf.data(),
            static_cast<DWORD>(buf.size()), &returned));
  const auto* full = reinterpret_cast<const USB_ROOT_HUB_NAME*>(buf.data());
  return NameAfter(buf, header, full->ActualLength);
}

Result<std::unique_ptr<Handle>> Win32Topology::OpenHub(const std::string& name) {
  // Hub names carry no device prefix, so it is added here.
  return openDev("\\\\.\\" + name);
}

Result<uint32_t> Win32Topology::PortCount(Handle& hub) {
  alignas(USB_NODE_INFORMATION) uint8_t buf[kNodeInformationSize] = {};
  auto* info = reinterpret_cast<USB_NODE_INFORMATION*>(buf);
  // The node type is part of the request and must be set before the call.
  info->NodeType = UsbHub;
  DWORD returned = 0;
  TRY(Ioctl(Raw(hub), IOCTL_USB_GET_NODE_INFORMATION, buf, sizeof(buf), buf, sizeof(buf), &returned));
  // The port count comes from the one-byte field of the hub descriptor.
  return info->u.HubInformation.HubDescriptor.bNumberOfPorts;
}

Result<PortState> Win32Topology::GetPortState(Handle& hub, uint32_t port) {
  alignas(USB_NODE_CONNECTION_INFORMATION) uint8_t buf[kNodeConnectionInformationSize] = {};
  auto* info = reinterpret_cast<USB_NODE_CONNECTION_INFORMATION*>(buf);
  // The port index goes into the same buffer that the reply overwrites.
  info->ConnectionIndex = port;
  DWORD returned = 0;
  TRY(Ioctl(Raw(hub), IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buf, sizeof(buf), buf, sizeof(buf),
            &returned));
  PortState state;
  state.vid = info->DeviceDescriptor.idVendor;
  state.pid = info->DeviceDescriptor.idProduct;
  state.isHub = info->DeviceIsHub != 0;
  // The driver's numeric status is taken over as it is, so ConnectionStatus must follow the
  // driver's numbering.
  state.status = static_cast<ConnectionStatus>(info->ConnectionStatus);
  return state;
}

Result<std::string> Win32Topology::ExtHubName(Handle& hub, uint32_t port) {
  // Returns the name of the hub attached at port, in the form OpenHub takes.
  return ConnectionName<USB_NODE_CONNECTION_NAME>(Raw(hub), IOCTL_USB_GET_NODE_CONNECTION_NAME, port, 0);
}

Result<std::string> Win32Topology::DriverKeyName(Handle& hub, uint32_t port) {
  return ConnectionName<USB_NODE_CONNECTION_DRIVERKEY_NAME>(
      Raw(hub), IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, port, 10);
}

Result<HidPathInfo> Win32Topology::ParseHidPath(std::string_view hidPath) {
  return ParseWindowsHidPath(hidPath);
}

Result<std::unique_ptr<DeviceInstance>> Win32Topology::OpenDeviceInstance(const std::string& instanceId) {
  return SetupDiDevice::New(instanceId);
}

}  // namespace tarn::tarnportinfo::windows
