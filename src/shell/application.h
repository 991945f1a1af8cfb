// The window-shell application: bound services, events to the page, file drops, a
// shutdown hook and the run loop.
//
// Run() starts the page bridge on 127.0.0.1, prints the page's address (which carries
// the secret) on standard output only, writes it with the secret to "bridge.json"
// (mode 0600) in the data folder, and then either opens the main window (when built
// with WebKitGTK and a display is available) or runs headless until Quit(), SIGINT or
// SIGTERM. When the loop ends it stops the bridge, cancels the background tasks and waits
// a bounded time for them, runs the shutdown hook once and removes "bridge.json": the
// hook's cleanups never release what a running drop import still uses.
//
// RegisterService, EmitEvent, Quit and DispatchFilesDropped are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/task.h"
#include "base/json.h"
#include "shell/assets.h"
#include "binder/binder.h"
#include "shell/events.h"

namespace pelto::shell {

class Bridge;

// One entry of the ordered list of bound services.
struct BoundService {
  std::string name;                     // for logs and the method list
  std::function<void(binder::Binder&)> bind;    // registers the methods (absent services too)
  std::string route;                    // a route served by the shell ("/files"), if any
  std::string root;                     // the folder served on `route`
  std::function<base::Status()> start;  // optional: run when the application starts
  std::function<void()> stop;           // optional: run after the shutdown hook
};

// Binds a service object through its `BindService(binder::Binder&, T*)` (found by argument-
// dependent lookup). A null pointer binds the methods as absent: each answers an error.
template <typename T>
BoundService NewService(T* service, std::string name = {}) {
  BoundService s;
  s.name = std::move(name);
  s.bind = [service](binder::Binder& b) { BindService(b, service); };
  return s;
}

// The shell's file server: `root` served on `route` ("/files"); it has no page methods.
BoundService NewFileServerService(std::string route, std::string root);

struct AppOptions {
  std::string name;
  std::string description;
  std::vector<BoundService> services;
  const AssetTree* assets = nullptr;  // the page; EmbeddedPage() when null
  std::string data_dir;               // where bridge.json goes; none when empty
  std::string address;                // bridge address; PELTO_SHELL_ADDR when empty
  bool headless = false;              // never open a window
  bool quit_after_last_window = true;
  // Runs the files-dropped handler; the application's own group when null. Either way
  // shutdown cancels and joins it before the shutdown hook runs.
  base::TaskGroup* tasks = nullptr;
  // How long shutdown waits for background tasks before it gives up on them.
  base::Duration shutdown_wait = std::chrono::seconds(5);
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct WindowOptions {
  std::string title{};
  std::string url = "/";
  bool maximised = false;
  Rgba background{};
  bool enable_file_drop = false;
  bool dev_tools = false;
};

struct DropTarget {
  std::string element_id{};
  std::vector<std::string> class_list{};
  int x = 0;
  int y = 0;
  std::map<std::string, std::string> attributes{};
};

struct FilesDroppedEvent {
  std::vector<std::string> paths;
  std::optional<DropTarget> target;
};

// Runs as a background task; `ctx` ends when the application shuts down.
using FilesDroppedHandler = std::function<void(const base::Ctx& ctx, const FilesDroppedEvent&)>;

class Application final : public base::EventSink {
 public:
  explicit Application(AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Adds a service after creation; its methods are callable at once.
  void RegisterService(BoundService service);
  void EmitEvent(const std::string& name, const base::Json& data);
  // EventSink: the payload's JSON text goes to the page as it is.
  void Emit(std::string_view name, std::string_view payload_json) override;
  // Replaces the shutdown hook; it runs once, when the loop ends.
  void OnShutdown(std::function<void()> hook);

  // Sets the main window's options and drop handler; the window opens when Run() starts.
  void NewWebviewWindow(WindowOptions options, FilesDroppedHandler on_files_dropped = nullptr);
  // Runs the files-dropped handler for one drop in a background task of its own.
  void DispatchFilesDropped(FilesDroppedEvent event);

  // Starts the bridge and the services without entering the loop (Run() does it too).
  base::Status Start();
  // Starts if needed, runs until the window closes or Quit() or a signal, then shuts
  // down. Errors: the bridge or a service could not start, the window failed.
  base::Status Run();
  void Quit();

  const binder::Binder& binder() const { return binder_; }
  EventHub& events() { return events_; }
  // The page address with the secret (empty before Start).
  std::string Url() const;
  std::string Token() const;

 private:
  void Shutdown();

  // The options' services are moved into `state_` when the application is made.
  AppOptions options_;
  binder::Binder binder_;
  EventHub events_;
  std::unique_ptr<Bridge> bridge_;
  // What the threads share: the services, the window and drop handler, the shutdown
  // hook and the quit and started flags, under one lock.
  struct State;
  const std::unique_ptr<State> state_;
  std::string bridge_file_;
  std::unique_ptr<base::TaskGroup> own_tasks_;  // when the options name no group
  base::TaskGroup* tasks_ = nullptr;
};

// Writes "bridge.json" ({"url", "token", "port", "pid"}) with mode 0600.
base::Status WriteBridgeFile(const std::string& path, const std::string& url, const std::string& token, int port);

}  // namespace pelto::shell
