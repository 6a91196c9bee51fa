/*
 * Lists the models of an Ollama server and streams chat answers from it. A listing reads
 * /api/tags, then the loaded names from /api/ps, then asks /api/show about the models in parallel,
 * and merges the three into one record per named model. A chat turns the request into one JSON
 * body, posts it, checks the status and reads the answer line by line into events that go out
 * through an EventBatch. In a listing only a failing /api/tags is an error; the other two calls
 * just leave details out. In a chat the stream has to reach its "done" line to count as complete.
 */
#include "providers/ollama.hpp"

#include <atomic>
#include <charconv>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "base/json_write.hpp"
#include "providers/event_batch.hpp"
#include "providers/http_util.hpp"
#include "providers/json_util.hpp"
#include "providers/line_scan.hpp"
#include "providers/model_names.hpp"

namespace plexa::providers {

namespace {

using nlohmann::json;

// The whole text as one decimal number (a leading "+" allowed).
std::optional<double> read_number(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must reach the end of the text: "137M" parses as 137 but stops at the "M", so it
  // yields nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first key in order with the suffix decides, even when its value is not a usable count. With
// "a.context_length" at 1.5 and "b.context_length" at 4096 the answer is none, not 4096.
std::optional<std::uint32_t> context_length(const json& show) {
  const json* info = member(show, "model_info");
  if (!info || !info->is_object()) return std::nullopt;
  // nlohmann objects iterate in ascending key order.
  for (const auto& [key, value] : info->items())
    if (key.size() >= 15 && std::string_view(key).ends_with(".context_length")) return as_count(value);
  return std::nullopt;
}

// Tries three sources in turn: the exact count in model_info, a bare number in parameter_size,
// then parameter_size with its "B" taken off. The first two are plain parameter counts and are
// divided by 1e9; the last is in billions already.
std::optional<float> reported_params_b(const json& show) {
  const json* info = member(show, "model_info");
  const json* details = member(show, "details");
  auto size_text = details ? string_member(*details, "parameter_size") : std::nullopt;
  std::optional<double> n;
  if (info) {
    if (const json* count = member(*info, "general.parameter_count"); count && count->is_number())
      n = count->get<double>();
  }
  // A size text without a unit is a count of parameters, so "7" means seven of them and gives 7e-9
  // billion.
  if (!n && size_text) n = read_number(*size_text);
  if (n) {
    // A count of zero or less ends the search with none; the size text is not tried after it.
    if (*n / 1e9 > 0) return static_cast<float>(*n / 1e9);
    return std::nullopt;
  }
  if (size_text) {
    std::string_view s = *size_text;
    while (!s.empty() && (s.back() == 'B' || s.back() == 'b')) s.remove_suffix(1);
    // "70.6B" becomes 70.6 here, while "137M" still carries its letter, fails to parse and falls
    // through to none.
    if (auto v = read_number(s); v && *v > 0) return static_cast<float>(*v);
  }
  return std::nullopt;
}

// Any failure returns an empty set, so the listing goes on and its models merely appear as not
// loaded.
std::set<std::string> loaded_names(const OllamaProvider& p, std::stop_token stop) {
  std::set<std::string> names;
  base::HttpRequest req = base::HttpRequest::get(p.base_url() + "/api/ps");
  req.timeout = ollama::kPsTimeout;
  req.max_body_bytes = kListBodyBytes;
  auto opened = p.client().open(req, stop);
  if (!opened.ok()) return names;
  auto body = read_body(*opened, kListBodyBytes, stop);
  if (!body.ok()) return names;
  auto value = parse_json(*body);
  if (!value) return names;
  const json* models = member(*value, "models");
  if (!models || !models->is_array()) return names;
  for (const auto& m : *models)
    if (auto name = string_member(m, "name")) names.insert(*name);
  return names;
}

}  // namespace

// Trailing slashes are cut once here, so that appending "/api/..." elsewhere gives a single slash.
OllamaProvider::OllamaProvider(std::string id, std::string label, std::string base_url)
    : Provider(std::move(id), std::move(label)),
      base_url_(trim_trailing_slashes(std::move(base_url))),
      client_(std::make_unique<base::HttpClient>()) {}

ProviderStatus OllamaProvider::status(std::stop_token stop) const {
  auto req = base::HttpRequest::get(base_url_ + "/api/version");
  req.timeout = std::chrono::seconds(3);
  return probe_status(*client_, std::move(req), {}, stop);
}

// Folding all failures into none lets one broken model keep its place in the list with fewer
// details.
std::optional<json> OllamaProvider::show(const std::string& name, std::stop_token stop) const {
  auto req = base::HttpRequest::post(base_url_ + "/api/show", compact(json{{"model", name}}));
  req.timeout = ollama::kShowTimeout;
  req.max_body_bytes = kListBodyBytes;
  auto opened = client_->open(req, stop);
  if (!opened.ok()) return std::nullopt;
  auto checked = sse::check_status(std::move(*opened), stop);
  if (!checked.ok()) return std::nullopt;
  auto body = read_body(*checked, kListBodyBytes, stop);
  if (!body.ok()) return std::nullopt;
  return parse_json(*body);
}

base::Result<std::vector<ModelInfo>> OllamaProvider::list_models(std::stop_token stop) const {
  auto req = base::HttpRequest::get(base_url_ + "/api/tags");
  req.timeout = std::chrono::seconds(5);
  auto tags = PLEXA_TRY(fetch_json(*client_, req, stop));

  auto loaded = loaded_names(*this, stop);

  std::vector<ModelInfo> models;
  const json* elements = member(tags, "models");
  if (!elements || !elements->is_array() || elements->empty()) return models;

  const std::size_t n = elements->size();
  // One slot per element, sized before the threads start: each worker writes only the slots it has
  // claimed, so the vector needs no lock.
  std::vector<std::optional<json>> shows(n);
  {
    // The block makes the workers join before shows is read. The counter is declared ahead of the
    // threads because locals are destroyed in reverse order, and the threads use it until they are
    // joined.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    // Three models start three workers; twenty start eight, which share the rest of the work.
    for (std::size_t w = 0; w < std::min(n, ollama::kShowConcurrency); ++w)
      workers.emplace_back([&] {
        // fetch_add hands each index to exactly one worker. A worker ends when it draws an index
        // of n or more.
        for (std::size_t i; (i = next.fetch_add(1)) < n;)
          shows[i] = show(string_member((*elements)[i], "name").value_or(""), stop);
      });
  }

  // Building the records in a second pass keeps the server's order, whichever answer came back
  // first.
  for (std::size_t i = 0; i < n; ++i) {
    const json& element = (*elements)[i];
    auto name = string_member(element, "name");
    // An element without a name is dropped only here; its slot was still filled, from a request
    // with an empty name, so the indexes of elements and shows stay aligned.
    if (!name) continue;
    models.push_back(ollama::model_from_tags(id(), base_url_, *name, element, shows[i], loaded.count(*name) > 0));
  }
  return models;
}

base::Status OllamaProvider::chat(const std::string& model, ChatRequest request, EventSender events,
                                  std::stop_token stop) const {
  return ollama::stream_ollama_chat(*this, model, std::move(request), std::move(events), stop);
}

namespace ollama {

// Without a show answer the capabilities keep their defaults and the size can come only from the
// name.
ModelInfo model_from_tags(const std::string& provider_id, std::string_view base_url, const std::string& name,
                          const json& tags_element, const std::optional<json>& show, bool loaded) {
  ModelInfo m;
  m.provider_id = provider_id;
  m.model = name;
  m.display_name = name;
  if (show) {
    if (const json* caps = member(*show, "capabilities"); caps && caps->is_array()) {
      for (const auto& c : *caps) {
        // Entries that are not strings are skipped, since get_ref would throw on them. The
        // comparison is case-sensitive, so "Vision" sets nothing.
        if (!c.is_string()) continue;
        const auto& s = c.get_ref<const std::string&>();
        if (s == "vision") m.caps.vision = true;
        if (s == "tools") m.caps.tools = true;
        if (s == "thinking") m.caps.thinking = true;
      }
    }
    m.caps.context_len = context_length(*show);
    m.params_b = reported_params_b(*show);
  }
  // The server's own figure wins: "gpt-oss:120b-cloud" reported as 70.6B stays 70.6, while
  // "broken-13b" without a show answer gets 13.
  if (!m.params_b) m.params_b = guess_params_b(name);

  const json* remote = member(tags_element, "remote_host");
  // This test comes before the address test because a local server can list models that run
  // elsewhere; those must not count as local.
  if ((remote && !remote->is_null()) || std::string_view(name).ends_with("cloud")) {
    m.locality = Locality::Cloud;
  } else {
    auto host = host_part(base_url);
    // The "127." prefix covers the whole IPv4 loopback block, and the IPv6 loopback is matched
    // with its URL brackets.
    bool local = host.starts_with("localhost") || host.starts_with("127.") || host.starts_with("[::1]");
    m.locality = local ? Locality::Local : Locality::Remote;
  }
  if (const json* size = member(tags_element, "size")) {
    // A size of zero stays unset: it fails the first test, and the second one, which also accepts
    // unsigned values, asks for more than zero.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() != 0) m.size_bytes = size->get<std::uint64_t>();
    else if (size->is_number_integer() && size->get<std::int64_t>() > 0)
      m.size_bytes = static_cast<std::uint64_t>(size->get<std::int64_t>());
  }
  m.loaded = loaded;
  return m;
}

// The second argument must be the whole conversation, because a tool result holds only the id of
// its call, while the body sent here names the tool. The call ids themselves are not written.
json message_json(const ChatMessage& message, const std::vector<ChatMessage>& messages) {
  json out = {{"role", std::string(store::name(message.role))}, {"content", message.content}};
  if (!message.images.empty()) out["images"] = message.images;
  if (!message.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : message.tool_calls)
      calls.push_back({{"function", {{"name", c.name}, {"arguments", c.input}}}});
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) {
    // This name remains when no call has the id. A matching call with an empty name gives an empty
    // name instead.
    std::string tool_name = "tool";
    bool found = false;
    // Searches from the start, so the first call with the id wins if an id occurs twice.
    for (const auto& m : messages) {
      for (const auto& c : m.tool_calls)
        if (c.id == *message.tool_call_id) {
          tool_name = c.name;
          found = true;
          break;
        }
      if (found) break;
    }
    out["tool_name"] = tool_name;
  }
  return out;
}

// Options and tools are left out when unset or empty, so a plain chat has exactly three keys.
json chat_body(const std::string& model, const ChatRequest& request) {
  json messages = json::array();
  for (const auto& m : request.messages) messages.push_back(message_json(m, request.messages));
  json body = {{"messages", std::move(messages)}, {"model", model}, {"stream", true}};
  if (request.temperature) body["options"] = {{"temperature", base::json::temperature(*request.temperature)}};
  if (!request.tools.empty()) {
    json tools = json::array();
    for (const auto& t : request.tools) tools.push_back(tool_spec_json(t));
    body["tools"] = std::move(tools);
  }
  return body;
}

// The status is checked before any line is read, so an HTTP error comes back as an error with the
// model's name in front and not as a malformed stream.
base::Status stream_ollama_chat(const OllamaProvider& provider, const std::string& model, ChatRequest request,
                                EventSender events, std::stop_token stop) {
  auto req = base::HttpRequest::post(provider.base_url() + "/api/chat", compact(chat_body(model, request)));
  req.max_body_bytes = kChatStreamBytes;
  auto opened = PLEXA_TRY(provider.client().open(req, stop));
  auto stream = PLEXA_TRY_CTX(sse::check_status(std::move(opened), stop), "ollama chat " + model);
  sse::LineReader reader(std::make_unique<HttpChunkSource>(std::move(stream), stop));
  return read_chat_stream(reader, model, events, stop);
}

namespace {

// Returns ok after the "done" line and also when the batch turns down an event or a further line;
// a stopped receiver is not an error of the stream.
base::Status read_events(sse::LineReader& reader, const std::string& model, EventBatch& batch) {
  auto send = [&](store::StreamEvent&& e) { return batch.push(std::move(e)); };
  line_scan::Shape shape;
  while (true) {
    if (!batch.before_line(reader)) return base::ok();
    auto line = PLEXA_TRY(reader.next_line_view());
    if (!line) break;
    // Most lines carry only text; they skip building a JSON value.
    if (auto text = line_scan::ollama_text_line(*line, &shape)) {
      // Thinking goes out before content, as on the slower path below, so the order of events does
      // not depend on which path a line takes.
      if (text->thinking && !text->thinking->empty())
        if (!send(store::StreamEvent::thinking(std::move(*text->thinking)))) return base::ok();
      if (text->content && !text->content->empty())
        if (!send(store::StreamEvent::delta(std::move(*text->content)))) return base::ok();
      continue;
    }
    auto value = PLEXA_TRY(parse_json_or_error(*line));
    // Only a string counts as an error; a line whose "error" is an object is read on like any
    // other.
    if (auto error = string_member(value, "error")) return base::Error(*error);
    if (const json* message = member(value, "message")) {
      if (auto text = string_member(*message, "thinking"); text && !text->empty())
        if (!send(store::StreamEvent::thinking(std::move(*text)))) return base::ok();
      if (auto text = string_member(*message, "content"); text && !text->empty())
        if (!send(store::StreamEvent::delta(std::move(*text)))) return base::ok();
      if (const json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
        for (const auto& call : *calls) {
          const json* function = member(call, "function");
          store::ToolCall tc;
          auto id = string_member(call, "id");
          // A call without an id gets a generated one, because message_json later finds the tool's
          // name by matching this id.
          tc.id = id ? std::move(*id) : generated_call_id();
          tc.name = function ? string_member(*function, "name").value_or("") : "";
          const json* args = function ? member(*function, "arguments") : nullptr;
          if (!args) tc.input = nullptr;
          else if (args->is_string()) {
            // Arguments may come as JSON inside a string: the text {"x":1} becomes an object,
            // while "not json" is kept as a JSON string. Text nested too deeply is the exception
            // and ends the stream with an error.
            const auto& text = args->get_ref<const std::string&>();
            auto parsed = parse_json_or_error(text);
            if (!parsed.ok() && base::json::is_too_deep(parsed.error())) return std::move(parsed).take_error();
            tc.input = parsed.ok() ? std::move(parsed).take_value() : json(text);
          } else {
            tc.input = *args;
          }
          if (!send(store::StreamEvent::tool_call(std::move(tc)))) return base::ok();
        }
      }
    }
    // Tested after the message, so text or calls on the last line go out before the done event.
    // The value must be the boolean true; 1 or "true" does not end the answer.
    if (const json* done = member(value, "done"); done && done->is_boolean() && done->get<bool>()) {
      // The result of send is not needed, since reading stops here either way and later lines are
      // left unread.
      send(store::StreamEvent::done(count_member(value, "prompt_eval_count"), count_member(value, "eval_count")));
      return base::ok();
    }
  }
  // Without its "done" line the answer was cut off; passing it as whole would
  // store a partial reply and skip the fallback.
  return base::Error("the answer stream ended without its \"done\" line").context("ollama chat " + model);
}

}  // namespace

// The batch lives for one answer, and finish receives the result of reading, so every way out of
// read_events passes through it before the caller sees a status.
base::Status read_chat_stream(sse::LineReader& reader, const std::string& model, EventSender& events,
                              std::stop_token stop) {
  EventBatch batch(events, stop);
  return batch.finish(read_events(reader, model, batch));
}

}  // namespace ollama
}  // namespace plexa::providers
