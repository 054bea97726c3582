/*
 * Answers OBS requests from in-memory state, so a test can set fields, run a client against a fake
 * server and then read what the client changed. answerer() gives the server a callback into
 * answer(), which chooses the reply by request type and updates the same fields that later
 * requests read. Each answer runs under the mutex, so a test that alters fields while a client is
 * polling must hold it too.
 */
#pragma once
// A small model of OBS behind the fake server: enough state for the operations' rules.

#include <mutex>

#include "obs_client/fake_obs.hpp"

namespace velvane::testing {

struct ObsModel {
  std::mutex mutex;
  json stream = {{"outputActive", false}, {"outputReconnecting", false}, {"outputBytes", 0},
                 {"outputTotalFrames", 0}, {"outputSkippedFrames", 0}};
  json record = {{"outputActive", false}};
  json service = {{"streamServiceType", "rtmp_custom"},
                  {"streamServiceSettings", {{"server", "rtmp://elsewhere/app"}, {"key", "theirs"}}}};
  json stats = {{"cpuUsage", 2.5}, {"activeFps", 30.0}};
  std::string mode = "Advanced";
  // Kept as json rather than a string so that a test can store a value of the wrong type.
  json track = "1";
  std::vector<std::string> profiles = {"P", "Q"};
  std::string current = "P";
  /// Key reported by GetStreamServiceSettings regardless of what was set, when not empty.
  std::string reported_key;
  /// Requests answered with failure.
  std::vector<std::string> failing;
  /// Requests never answered.
  std::vector<std::string> silent;

  std::vector<Out> answer(const std::string& type, const json& data) {
    std::lock_guard lock(mutex);
    auto ok = [&](std::optional<json> d = std::nullopt) { return std::vector{Out::message(response(type, std::move(d)))}; };
    // Checked before the failing list, so a type named in both gets no answer at all. The empty
    // vector means no frame is sent.
    if (std::find(silent.begin(), silent.end(), type) != silent.end()) return {};
    if (std::find(failing.begin(), failing.end(), type) != failing.end()) {
      return {Out::message(response(type, std::nullopt, false))};
    }
    if (type == "GetStreamStatus") return ok(stream);
    if (type == "GetRecordStatus") return ok(record);
    if (type == "GetStats") return ok(stats);
    if (type == "GetStreamServiceSettings") {
      // Works on a copy, so a reported_key changes the reply and leaves the stored service as it
      // was set.
      json s = service;
      if (!reported_key.empty()) s["streamServiceSettings"]["key"] = reported_key;
      return ok(s);
    }
    if (type == "SetStreamServiceSettings") {
      service = data;
      return ok();
    }
    if (type == "StartStream" || type == "StopStream") {
      // True for StartStream and false for StopStream, whatever the state was before.
      stream["outputActive"] = type == "StartStream";
      return ok();
    }
    if (type == "GetProfileParameter") {
      if (data["parameterName"] == "Mode") return ok(json{{"parameterValue", mode}, {"defaultParameterValue", "Simple"}});
      if (data["parameterName"] == "TrackIndex") return ok(json{{"parameterValue", track}, {"defaultParameterValue", "1"}});
      return ok(json{{"parameterValue", nullptr}, {"defaultParameterValue", nullptr}});
    }
    if (type == "SetProfileParameter") {
      if (!data["parameterValue"].is_string()) return {Out::message(response(type, std::nullopt, false))};
      track = data["parameterValue"];
      return ok();
    }
    if (type == "GetProfileList") return ok(json{{"currentProfileName", current}, {"profiles", profiles}});
    if (type == "SetCurrentProfile") {
      if (std::find(profiles.begin(), profiles.end(), data["profileName"]) == profiles.end()) {
        return {Out::message(response(type, std::nullopt, false))};
      }
      current = data["profileName"];
      return ok();
    }
    if (type == "CreateProfile") {  // and switches to it, as OBS does
      if (std::find(profiles.begin(), profiles.end(), data["profileName"]) != profiles.end()) {
        return {Out::message(response(type, std::nullopt, false))};
      }
      profiles.push_back(data["profileName"]);
      current = data["profileName"];
      return ok();
    }
    if (type == "RemoveProfile") {
      auto it = std::find(profiles.begin(), profiles.end(), data["profileName"]);
      // The last profile can't be removed, which also guarantees that front() below has an element
      // once the erase is done.
      if (it == profiles.end() || profiles.size() == 1) return {Out::message(response(type, std::nullopt, false))};
      profiles.erase(it);
      if (current == data["profileName"]) current = profiles.front();
      return ok();
    }
    return {Out::message(response(type, std::nullopt, false))};
  }

  // The callback holds a plain pointer to this model, so the model must outlive the server that
  // calls it.
  Answer answerer() {
    return [this](const std::string& type, const json& data) { return answer(type, data); };
  }
};

}  // namespace velvane::testing
