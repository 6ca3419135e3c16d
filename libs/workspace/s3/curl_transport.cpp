/*
 * Sends HTTP requests through a libcurl that is opened at run time, with its functions called
 * through a table of pointers. The first send loads that table once per process and makes one
 * share handle per transport; later sends reuse both. Each send borrows an easy handle from a
 * pool, resets it, sets every option again, performs the transfer and gives the handle back on
 * every way out. The callbacks gather headers and body into a `Transfer` on the sender's stack,
 * which then becomes the reply or an error. Two kinds of mutex guard shared state: one for the
 * pool, and one per kind of data that libcurl shares between handles.
 */
#include "workspace/s3/curl_transport.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace kiv::workspace::s3 {
namespace {

// The few libcurl entry points used, found in the library opened at run time.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  // Variadic, so the compiler converts nothing to the type libcurl expects: numeric options must
  // be passed as long (`1L`, not `1`) and the `_LARGE` size as `curl_off_t`.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// Stores the symbol's address in `slot`, cast to the slot's own type. Nothing checks that type
// against the library, so the `CurlApi` signatures must match libcurl's.
template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

// Opened once per process and kept for its life: libcurl's global state is
// never torn down while another thread might still use it.
core::Result<const CurlApi*> curl_api() {
  // The initialisation of a function-local static runs once even when several threads arrive
  // together, so `global_init` runs once as well. A failure is kept like a success: later calls
  // get the same error without another attempt to load.
  static const core::Result<const CurlApi*> loaded = []() -> core::Result<const CurlApi*> {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      return core::fail(core::Error::source_unavailable(fmt::format(
          "workspace request: libcurl cannot be loaded ({}); install libcurl4", why ? why : "unknown")));
    }
    // Static, because the returned pointer must outlive this lambda.
    static CurlApi api{};
    bool bound = bind(library, "curl_global_init", api.global_init) &&
                 bind(library, "curl_easy_init", api.easy_init) &&
                 bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
                 bind(library, "curl_easy_reset", api.easy_reset) &&
                 bind(library, "curl_easy_setopt", api.easy_setopt) &&
                 bind(library, "curl_easy_perform", api.easy_perform) &&
                 bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
                 bind(library, "curl_easy_strerror", api.easy_strerror) &&
                 bind(library, "curl_slist_append", api.slist_append) &&
                 bind(library, "curl_slist_free_all", api.slist_free_all) &&
                 bind(library, "curl_share_init", api.share_init) &&
                 bind(library, "curl_share_setopt", api.share_setopt) &&
                 bind(library, "curl_share_cleanup", api.share_cleanup);
    // The chain above stops at the first missing symbol, so the table may be half filled here and
    // must not be handed out.
    if (!bound)
      return core::fail(
          core::Error::source_unavailable("workspace request: libcurl lacks an entry point it needs"));
    CURLcode init = api.global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
      return core::fail(core::Error::source_unavailable(
          fmt::format("workspace request: libcurl cannot start: {}", api.easy_strerror(init))));
    return &api;
  }();
  return loaded;
}

// What one transfer collects.
struct Transfer {
  HttpReply reply;
  bool too_large = false;
};

// May run many times for one body, each time with the next piece. A total of exactly
// `kMaxReplyBytes` is still accepted. Returning 0 for a piece that is not empty makes libcurl
// abort the transfer with a write error, and `too_large` tells `send` the real cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->reply.body.size() + bytes > kMaxReplyBytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->reply.body.append(data, bytes);
  return bytes;
}

// Gets one header line per call, line ending included. `ETag: "x"` followed by CR LF is stored as
// the name `ETag` and the value `"x"`, quotes kept. It must return the full byte count even for
// lines it ignores, or libcurl aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line begins a new reply's headers; only the last reply's count.
  if (line.starts_with("HTTP/")) {
    // Without this, headers of an interim reply such as 100 Continue would be mixed with those of
    // the final one.
    transfer->reply.headers.clear();
    return bytes;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos) return bytes;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  transfer->reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return bytes;
}

class CurlTransport final : public HttpTransport {
 public:
  // A null `api_` means that no send ever got through `start`, so there is nothing to free. Easy
  // handles go first, because libcurl refuses to clean up a share that handles still use. The
  // mutexes are still alive here, as libcurl may call the lock functions during cleanup.
  ~CurlTransport() override {
    if (!api_) return;
    for (CURL* handle : idle_) api_->easy_cleanup(handle);
    if (share_) api_->share_cleanup(share_);
  }

  core::Result<HttpReply> send(const HttpRequest& request) override {
    KIV_TRY(start());
    KIV_TRY_ASSIGN(CURL * handle, take_handle());
    // Gives the handle back on each return below, errors included, so a failed transfer does not
    // lose it from the pool.
    struct Return {
      CurlTransport* self;
      CURL* handle;
      ~Return() { self->give_back(handle); }
    } give_back_on_exit{this, handle};

    curl_slist* headers = nullptr;
    struct FreeList {
      const CurlApi* api;
      // A reference, so the destructor frees the list as it stands at exit, not the null it starts
      // as. Freeing a null list does nothing.
      curl_slist*& list;
      ~FreeList() { api->slist_free_all(list); }
    } free_list{api_, headers};
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      // libcurl copies the string, so `line` may die with the loop pass. On failure the call
      // returns null and leaves the old list intact, which is why the result goes to `grown`
      // first: `headers` still owns the list and the guard frees it.
      curl_slist* grown = api_->slist_append(headers, line.c_str());
      if (!grown) return core::fail(core::Error::source_unavailable("workspace request: out of memory"));
      headers = grown;
    }
    // Both would otherwise be sent for a body: S3 signs none of them, and 100-continue only adds a round
    // trip.
    for (const char* suppressed : {"Expect:", "Content-Type:", "Accept:"}) {
      // A name with a colon and no value tells libcurl to leave out the header it would add by
      // itself.
      curl_slist* grown = api_->slist_append(headers, suppressed);
      if (!grown) return core::fail(core::Error::source_unavailable("workspace request: out of memory"));
      headers = grown;
    }

    Transfer transfer;
    // Starts empty so that a failure for which libcurl writes no text can be told apart below.
    char error_text[CURL_ERROR_SIZE] = {0};
    const CurlApi& c = *api_;
    // A pooled handle still carries the options of its last request, such as `CURLOPT_NOBODY`
    // after a HEAD and pointers to locals of that earlier call. The reset clears them but keeps
    // live connections.
    c.easy_reset(handle);
    // Stops at the first refused option, and then nothing is sent. `CURLOPT_NOSIGNAL` keeps
    // libcurl from using signals for timeouts, which a program with several threads needs.
    // `headers`, `error_text` and `transfer` are passed by address and must stay alive until
    // `easy_perform` returns.
    bool set = c.easy_setopt(handle, CURLOPT_SHARE, share_) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_TIMEOUT_MS, 60000L) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_USERAGENT, "kiv/0.5.1") == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
               c.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    if (set) {
      if (request.method == "HEAD") {
        set = c.easy_setopt(handle, CURLOPT_NOBODY, 1L) == CURLE_OK;
      } else if (request.method == "GET") {
        set = c.easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      } else if (request.method == "PUT" || request.method == "POST") {
        // The whole body with its length: S3 refuses chunked uploads.
        set = c.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                            static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
              c.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data()) ==
                  CURLE_OK &&
              c.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
      } else {
        // Other verbs, such as DELETE, go out without a body; `request.body` is not looked at.
        set = c.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
      }
    }
    if (!set)
      return core::fail(core::Error::source_unavailable("workspace request: libcurl refused an option"));

    CURLcode done = c.easy_perform(handle);
    // Checked before `done`, because the abort from `on_body` also makes `done` an error, and its
    // text would speak of a failed write instead of the limit.
    if (transfer.too_large)
      return core::fail(core::Error::source_unavailable(fmt::format(
          "workspace store response is not readable: the body exceeds {} bytes", kMaxReplyBytes)));
    if (done != CURLE_OK) {
      std::string why = error_text[0] ? std::string(error_text) : std::string(c.easy_strerror(done));
      // These codes mean that a reply was under way but broke off or could not be decoded; other
      // codes are reported as a failure of the exchange itself.
      if (done == CURLE_PARTIAL_FILE || done == CURLE_RECV_ERROR || done == CURLE_BAD_CONTENT_ENCODING)
        return core::fail(core::Error::source_unavailable(
            fmt::format("workspace store response is not readable: {}", why)));
      return core::fail(core::Error::source_unavailable(fmt::format("workspace store: {}", why)));
    }
    // libcurl writes through a `long*`, so the status cannot be read straight into the 16-bit
    // field.
    long status = 0;
    c.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.reply.status = static_cast<uint16_t>(status);
    return std::move(transfer.reply);
  }

 private:
  const CurlApi* api_ = nullptr;
  CURLSH* share_ = nullptr;
  std::once_flag started_;
  core::Status start_status_;
  std::mutex idle_lock_;
  std::vector<CURL*> idle_;
  // One lock per kind of shared data, as libcurl asks.
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];

  core::Status start() {
    // `open_share` reports failure by its return value, so the flag counts as done either way and
    // later sends return the stored status. `call_once` also makes `api_` and `share_` visible to
    // every thread that gets past it.
    std::call_once(started_, [this] { start_status_ = open_share(); });
    return start_status_;
  }

  core::Status open_share() {
    KIV_TRY_ASSIGN(const CurlApi* api, curl_api());
    CURLSH* share = api->share_init();
    if (!share)
      return core::fail(
          core::Error::source_unavailable("workspace request: libcurl cannot share connections"));
    // libcurl hands this pointer back to the lock functions, so the object must stay at one
    // address; its mutex members already keep it from being copied or moved.
    api->share_setopt(share, CURLSHOPT_USERDATA, this);
    api->share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_share);
    api->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_share);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Set only once the share exists, so the destructor's null check also covers a failed start.
    api_ = api;
    share_ = share;
    return {};
  }

  // The access kind is ignored: readers take the lock exclusively too. The matching unlock gets
  // the same `data`, which picks the same mutex.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->share_locks_[data].unlock();
  }

  core::Result<CURL*> take_handle() {
    {
      // Held only for the pool itself; a new handle is made after the lock is released. The pool
      // thus grows to at most the number of sends that ran at once.
      std::lock_guard lock(idle_lock_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    CURL* handle = api_->easy_init();
    if (!handle)
      return core::fail(core::Error::source_unavailable("workspace request: libcurl cannot make a handle"));
    return handle;
  }

  void give_back(CURL* handle) {
    std::lock_guard lock(idle_lock_);
    // Options stay on the handle as they are; the next `send` resets it before use.
    idle_.push_back(handle);
  }
};

}  // namespace

std::unique_ptr<HttpTransport> curl_transport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace kiv::workspace::s3
