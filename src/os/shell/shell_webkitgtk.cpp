#include "os/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

namespace velvane::os {

namespace {

constexpr std::string_view kScheme = "velvane";

struct Shell {
  WindowOptions options;
  PageFiles files;
  CallHandler handler;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  guint dump_timer = 0;
};

// The one loop that is running (main thread only), so `quit` can end it.
GMainLoop* g_loop = nullptr;
// This process's claim on the application id, once `raise_running_instance` made it the
// session's instance; kept for the life of the process (main thread only).
GtkApplication* g_app = nullptr;

std::string page_url(std::string_view path) {
  return std::string(kPageOrigin) + "/" + std::string(path);
}

bool inside_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  auto prefix = std::string(kPageOrigin) + "/";
  return u.starts_with(prefix);
}

// --- files under velvane://app/ ------------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, const Shell& shell, guint status,
                 std::string content_type, std::string body) {
  auto* holder = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(holder->data(), holder->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell.options.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shell = *static_cast<Shell*>(data);
  if (!inside_page(webkit_uri_scheme_request_get_uri(request))) {
    finish_with(request, shell, 404, "text/plain; charset=utf-8", "");
    return;
  }
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = shell.options.entry;
  auto file = shell.files(path);
  if (!file) {
    finish_with(request, shell, 404, "text/plain; charset=utf-8", "");
    return;
  }
  finish_with(request, shell, 200, std::move(file->content_type), std::move(file->body));
}

// --- calls from the page -----------------------------------------------------------------

// One call waiting for its answer. WebKit objects are only touched on the main thread:
// the answer hops there through the default main context, and so does the release when
// the last owner is a runtime thread.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  ~PendingCall() {
    struct Refs {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* refs = static_cast<Refs*>(p);
          webkit_script_message_reply_unref(refs->reply);
          g_object_unref(refs->context);
          return G_SOURCE_REMOVE;
        },
        new Refs{reply_, context_}, [](gpointer p) { delete static_cast<Refs*>(p); });
  }

  // Any thread; only the first answer counts.
  static void answer(std::shared_ptr<PendingCall> self, bool ok, std::string text) {
    if (self->answered_.exchange(true)) return;
    struct Job {
      std::shared_ptr<PendingCall> call;
      bool ok;
      std::string text;
    };
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& job = *static_cast<Job*>(p);
          job.call->deliver(job.ok, job.text);
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(self), ok, std::move(text)},
        [](gpointer p) { delete static_cast<Job*>(p); });
  }

 private:
  // Main thread.
  void deliver(bool ok, const std::string& text) {
    if (!ok) {
      webkit_script_message_reply_return_error_message(reply_, text.c_str());
      return;
    }
    JSCValue* value = jsc_value_new_from_json(context_, text.c_str());
    if (!value) {
      webkit_script_message_reply_return_error_message(reply_, "unreadable result");
      return;
    }
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

std::string string_property(JSCValue* object, const char* name, bool* present) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  *present = v && jsc_value_is_string(v);
  if (*present) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  bool has_name = false;
  std::string name;
  std::string args = "{}";
  if (jsc_value_is_object(message)) {
    name = string_property(message, "cmd", &has_name);
    JSCValue* a = jsc_value_object_get_property(message, "args");
    if (a && !jsc_value_is_undefined(a)) {
      char* json = jsc_value_to_json(a, 0);
      // A value JSON cannot hold (a function, a cycle) reaches the handler as null, which
      // no command accepts as its arguments.
      args = json ? json : "null";
      g_free(json);
    }
    if (a) g_object_unref(a);
  }
  if (!has_name) {
    webkit_script_message_reply_return_error_message(reply, "a call is {cmd, args}");
    return TRUE;
  }
  auto pending = std::make_shared<PendingCall>(reply, jsc_value_get_context(message));
  shell.handler(std::move(name), std::move(args), [pending](bool ok, std::string text) {
    PendingCall::answer(pending, ok, std::move(text));
  });
  return TRUE;
}

// --- navigation ----------------------------------------------------------------------------

// The page's calls reach the core from whatever the view shows, so the view never leaves
// the embedded page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      inside_page(webkit_uri_request_get_uri(request))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// --- test-only page dump -------------------------------------------------------------------

void on_dump(GObject* source, GAsyncResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    g_clear_error(&error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  g_object_unref(value);
  auto dump = nlohmann::json::parse(json ? json : "", nullptr, /*allow_exceptions=*/false);
  g_free(json);
  if (!dump.is_object()) return;
  const char* uri = webkit_web_view_get_uri(shell.view);
  dump["uri"] = uri ? uri : "";
  auto body = dump.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto path = shell.options.page_dump.string();
  // g_file_set_contents writes a temporary file and renames it, so a reader never sees
  // half a dump.
  g_file_set_contents(path.c_str(), body.data(), static_cast<gssize>(body.size()), nullptr);
}

gboolean on_dump_tick(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // WebKit does not expose the headers of a custom scheme's response, so the page's own
  // address is fetched again through the same scheme handler to show what it sends.
  static constexpr char kScript[] = R"(
    const r = await fetch(location.href, { cache: 'no-store' });
    const controls = [...document.querySelectorAll('button')]
      .filter((b) => b.getClientRects().length > 0)
      .map((b) => {
        const box = b.getBoundingClientRect();
        return { text: b.innerText, disabled: b.disabled, x: box.x, y: box.y, width: box.width, height: box.height };
      });
    return {
      text: document.body ? document.body.innerText : '',
      controls,
      csp: r.headers.get('content-security-policy'),
      contentType: r.headers.get('content-type'),
    };)";
  // A world of its own: the page's scripts are not involved.
  webkit_web_view_call_async_javascript_function(shell.view, kScript, -1, nullptr, "velvane-page-dump",
                                                 nullptr, nullptr, &on_dump, &shell);
  return G_SOURCE_CONTINUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_FINISHED && shell.dump_timer == 0) {
    shell.dump_timer = g_timeout_add(250, &on_dump_tick, &shell);
  }
}

// --- the window's icon ----------------------------------------------------------------------

// The mark drawn at the sizes window managers and task switchers ask for most; an SVG is
// rendered at each, a bitmap scaled. Empty when the image cannot be read (no loader for
// its format): the window then goes without an icon of its own.
GList* icon_list(const std::string& image) {
  GList* icons = nullptr;
  for (int size : {256, 128, 64, 48, 32, 16}) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint, gint, gpointer data) {
                       auto side = GPOINTER_TO_INT(data);
                       gdk_pixbuf_loader_set_size(l, side, side);
                     }),
                     GINT_TO_POINTER(size));
    bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(), nullptr);
    read = gdk_pixbuf_loader_close(loader, nullptr) && read;
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  return icons;
}

void set_icon(GtkWindow* window, const WindowOptions& options) {
  if (!options.icon.empty()) {
    if (GList* icons = icon_list(options.icon)) {
      gtk_window_set_icon_list(window, icons);
      g_list_free_full(icons, g_object_unref);
      return;
    }
  }
  if (!options.icon_name.empty()) gtk_window_set_icon_name(window, options.icon_name.c_str());
}

// A later start of the application asked this one to come forward.
void on_activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
}

gboolean on_quit_signal(gpointer) {
  if (g_loop) g_main_loop_quit(g_loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool open_display(const std::string& program_class) {
  // GDK writes both names into every window's WM_CLASS. The program's name must be set
  // before GTK starts (it takes it as the default), the class after (starting GTK sets it
  // to the name with a capital first letter).
  if (!program_class.empty()) g_set_prgname(program_class.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  if (!program_class.empty()) gdk_set_program_class(program_class.c_str());
  return true;
}

bool raise_running_instance(const std::string& application_id) {
  if (g_app || !g_application_id_is_valid(application_id.c_str())) return false;
  GtkApplication* app = gtk_application_new(application_id.c_str(), static_cast<GApplicationFlags>(0));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    // No session bus: nobody to ask and nothing to claim, so this process just runs.
    g_clear_error(&error);
    g_object_unref(app);
    return false;
  }
  if (!g_application_get_is_remote(G_APPLICATION(app))) {
    g_app = app;
    return false;
  }
  g_application_activate(G_APPLICATION(app));
  // The request is queued on the bus connection; it must be out before this process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(app);
  return true;
}

void run_window(const WindowOptions& options, PageFiles files, CallHandler handler,
                std::function<void()> set_up) {
  Shell shell{options, std::move(files), std::move(handler)};

  // A context of its own: the scheme handler below points at this call's state.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), &on_scheme_request,
                                         &shell, nullptr);
  // A secure origin, so the page gets the APIs browsers keep for https (crypto.subtle).
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto handler_name = std::string(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                          nullptr);
  auto signal = "script-message-with-reply-received::" + handler_name;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&on_call), &shell);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  shell.view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);
  if (!shell.options.page_dump.empty()) {
    g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), &shell);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref(window);  // still ours after the user closes it
  shell.window = window;
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  set_icon(GTK_WINDOW(window), options);
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  GdkGeometry geometry{};
  geometry.min_width = options.min_width;
  geometry.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_grab_focus(GTK_WIDGET(view));

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_loop = loop;
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(&g_main_loop_quit), loop);
  gulong activate_handler = 0;
  if (g_app) {
    // The window belongs to the application the desktop knows (its id names the window
    // on Wayland), and a second start shows this window rather than another one.
    gtk_application_add_window(g_app, GTK_WINDOW(window));
    activate_handler = g_signal_connect(g_app, "activate", G_CALLBACK(&on_activate), &shell);
  }

  webkit_web_view_load_uri(view, page_url(options.entry).c_str());
  gtk_widget_show_all(window);
  // Ended from outside as from the window's close button, as without a window.
  guint int_source = g_unix_signal_add(SIGINT, &on_quit_signal, nullptr);
  guint term_source = g_unix_signal_add(SIGTERM, &on_quit_signal, nullptr);
  set_up();
  g_main_loop_run(loop);

  g_source_remove(int_source);
  g_source_remove(term_source);
  g_loop = nullptr;
  if (shell.dump_timer) g_source_remove(shell.dump_timer);
  if (activate_handler) g_signal_handler_disconnect(g_app, activate_handler);
  // Harmless when the user already closed it; its "destroy" still finds the loop alive.
  gtk_widget_destroy(window);
  // Gone from the screen now, whatever the caller still does before the process ends.
  gdk_display_flush(gdk_display_get_default());
  g_object_unref(window);
  g_main_loop_unref(loop);
  g_object_unref(context);
}

void run_without_window(std::function<void()> set_up) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_loop = loop;
  guint int_source = g_unix_signal_add(SIGINT, &on_quit_signal, nullptr);
  guint term_source = g_unix_signal_add(SIGTERM, &on_quit_signal, nullptr);
  set_up();
  g_main_loop_run(loop);
  g_source_remove(int_source);
  g_source_remove(term_source);
  g_loop = nullptr;
  g_main_loop_unref(loop);
}

void quit() {
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        if (g_loop) g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace velvane::os
