#include "os/process.hpp"

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <utility>
#include <vector>

#include "os/random.hpp"
#include "os/windows_text.hpp"

namespace velvane::os {

namespace {

// What `kill` makes the child exit with: what a SIGKILL reads as on Linux.
constexpr UINT kKilledStatus = 128 + 9;

// The errors callers tell apart keep their portable meaning; the rest stay Windows codes.
std::error_code system_error_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return std::make_error_code(std::errc::executable_format_error);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return std::make_error_code(std::errc::not_enough_memory);
    default:
      return {static_cast<int>(error), std::system_category()};
  }
}

std::error_code last_error() {
  return system_error_of(::GetLastError());
}

// A handle closed on scope exit unless released.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE raw) : h(raw == INVALID_HANDLE_VALUE ? nullptr : raw) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = std::exchange(o.h, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
  explicit operator bool() const { return h != nullptr; }
};

// The job every child is put in. Its only handle is ours and is never closed, so the
// system closes it when this process ends, however it ends, and kill-on-close then ends
// every child still running.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      ::CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

struct PipeEnds {
  Handle ours;    // overlapped, not inheritable
  Handle theirs;  // blocking, inheritable, handed to the child
};

// Anonymous pipes cannot do overlapped I/O, so each stream is a named pipe with one
// instance, connected at once to the child's end: nobody else can open it after that.
// The name is unguessable, so no other program can take it first to make us fail.
std::expected<PipeEnds, std::error_code> make_pipe(bool child_reads) {
  static std::atomic<unsigned long> serial{0};
  auto nonce = random_u64();
  if (!nonce)
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  wchar_t name[96];
  std::swprintf(name, std::size(name), L"\\\\.\\pipe\\velvane-%lu-%lu-%016llx",
                ::GetCurrentProcessId(), ++serial, static_cast<unsigned long long>(*nonce));
  constexpr DWORD kPipeBuffer = 64 * 1024;
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  Handle ours(::CreateNamedPipeW(
      name, direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer,
      0, nullptr));
  if (!ours) return std::unexpected(last_error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle theirs(::CreateFileW(name, child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!theirs) return std::unexpected(last_error());
  return PipeEnds{std::move(ours), std::move(theirs)};
}

bool starts_with_velvane(std::wstring_view entry) {
  constexpr std::wstring_view kPrefix = L"VELVANE_";
  if (entry.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::towupper(entry[i]) != kPrefix[i]) return false;
  }
  return true;
}

// Our environment without Velvane's own VELVANE_* variables (names are case-insensitive
// on Windows), as a block for CREATE_UNICODE_ENVIRONMENT.
std::wstring child_environment() {
  std::wstring block;
  if (wchar_t* all = ::GetEnvironmentStringsW(); all != nullptr) {
    for (const wchar_t* p = all; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      if (starts_with_velvane(entry)) continue;
      block.append(entry);
      block.push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(all);
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

struct AttributeList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage.resize(size);
    auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (::InitializeProcThreadAttributeList(candidate, count, 0, &size)) list = candidate;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

}  // namespace

std::wstring quote_windows_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  // Backslashes are literal except before a quote, where each pair reads as one: double
  // the ones before an embedded quote (and escape it), and the ones before the closing one.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::expected<std::wstring, std::error_code> windows_command_line(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::wstring& name = program.native();
  // The program name is read up to the next quote, without escapes; a path holds none.
  if (name.empty() || name.find(L'"') != std::wstring::npos ||
      name.find(L'\0') != std::wstring::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::wstring line = L"\"" + name + L"\"";
  for (const auto& arg : args) {
    auto wide = widen_utf8(arg);
    if (!wide || wide->find(L'\0') != std::wstring::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    line.push_back(L' ');
    line += quote_windows_argument(*wide);
  }
  return line;
}

std::expected<ChildProcess, std::error_code> ChildProcess::spawn(
    const asio::any_io_executor& executor, const std::filesystem::path& program,
    const std::vector<std::string>& args, SpawnOptions options) {
  auto line = windows_command_line(program, args);
  if (!line) return std::unexpected(line.error());

  HANDLE job = children_job();
  if (job == nullptr) return std::unexpected(last_error());

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return std::unexpected(last_error());

  std::array<Handle, 3> child_end;
  std::array<Handle, 3> our_end;
  const std::array<Stdio, 3> modes{options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) continue;
    auto p = make_pipe(i == 0);
    if (!p) return std::unexpected(p.error());
    child_end[i] = std::move(p->theirs);
    our_end[i] = std::move(p->ours);
  }
  std::array<HANDLE, 3> sources{};
  for (int i = 0; i < 3; ++i) sources[i] = child_end[i] ? child_end[i].h : null.h;

  // Exactly these handles reach the child, whatever else is inheritable at this moment
  // (another thread may be starting a child of its own). The list holds each once.
  std::vector<HANDLE> inherited(sources.begin(), sources.end());
  std::sort(inherited.begin(), inherited.end());
  inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
  AttributeList attributes(1);
  if (attributes.list == nullptr ||
      !::UpdateProcThreadAttribute(attributes.list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return std::unexpected(last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = sources[0];
  startup.StartupInfo.hStdOutput = sources[1];
  startup.StartupInfo.hStdError = sources[2];
  startup.lpAttributeList = attributes.list;

  std::wstring environment = child_environment();
  // Suspended until it is in the job, so not one instruction of it runs outside.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line->data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), nullptr, &startup.StartupInfo, &info)) {
    return std::unexpected(last_error());
  }
  Handle thread(info.hThread);
  asio::windows::object_handle process(executor, info.hProcess);
  for (auto& h : child_end) h.reset();
  null.reset();

  auto abandon = [&](std::error_code err) -> std::unexpected<std::error_code> {
    ::TerminateProcess(process.native_handle(), kKilledStatus);
    ::WaitForSingleObject(process.native_handle(), INFINITE);
    return std::unexpected(err);
  };
  if (!::AssignProcessToJobObject(job, process.native_handle())) return abandon(last_error());

  std::array<Pipe, 3> pipes{Pipe(executor), Pipe(executor), Pipe(executor)};
  for (int i = 0; i < 3; ++i) {
    if (!our_end[i]) continue;
    boost::system::error_code ec;
    pipes[i].assign(our_end[i].h, ec);  // binds it to the completion port
    if (ec) return abandon(std::error_code(ec.value(), std::system_category()));
    our_end[i].release();
  }
  if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) return abandon(last_error());
  return ChildProcess(info.dwProcessId, std::move(process), std::move(pipes[0]),
                      std::move(pipes[1]), std::move(pipes[2]));
}

ChildProcess::ChildProcess(Pid pid, asio::windows::object_handle process, Pipe in, Pipe out,
                           Pipe err)
    : pid_(pid),
      owned_(true),
      process_(std::move(process)),
      in_(std::move(in)),
      out_(std::move(out)),
      err_(std::move(err)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      owned_(std::exchange(other.owned_, false)),
      process_(std::move(other.process_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (!owned_) return;
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  err_.close(ignored);
  if (!status_) {
    kill();
    reap_blocking();
  }
  process_.close(ignored);
}

void ChildProcess::close_in() {
  boost::system::error_code ignored;
  in_.close(ignored);
}

void ChildProcess::kill() noexcept {
  // The process handle stays open until we are done with it, so the pid cannot be reused.
  if (!owned_ || status_ || !process_.is_open()) return;
  ::TerminateProcess(process_.native_handle(), kKilledStatus);
}

namespace {
int exit_code_of(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}
}  // namespace

bool ChildProcess::reap_if_exited() noexcept {
  if (status_) return true;
  if (!process_.is_open()) {
    status_ = -1;
    return true;
  }
  const DWORD r = ::WaitForSingleObject(process_.native_handle(), 0);
  if (r == WAIT_OBJECT_0) {
    status_ = exit_code_of(process_.native_handle());
    return true;
  }
  if (r == WAIT_FAILED) {
    status_ = -1;
    return true;
  }
  return false;
}

void ChildProcess::reap_blocking() noexcept {
  if (!process_.is_open()) {
    status_ = -1;
    return;
  }
  const DWORD r = ::WaitForSingleObject(process_.native_handle(), INFINITE);
  status_ = r == WAIT_OBJECT_0 ? exit_code_of(process_.native_handle()) : -1;
}

Task<int> ChildProcess::wait_exit() {
  for (;;) {
    if (reap_if_exited()) co_return *status_;
    // A wait on a process handle has no per-operation cancellation of its own: a
    // cancellation of this coroutine cancels the handle's waits instead.
    auto slot = (co_await asio::this_coro::cancellation_state).slot();
    if (slot.is_connected()) {
      slot.assign([this](asio::cancellation_type) {
        boost::system::error_code ignored;
        process_.cancel(ignored);
      });
    }
    auto [ec] = co_await process_.async_wait(use_tuple);
    if (slot.is_connected()) slot.clear();
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace velvane::os
