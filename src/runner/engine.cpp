/*
 * Runs the page's bundled engine script in a JavaScriptCore context of its own, without a web
 * view. Engine::load evaluates the bundle once and keeps its global OvraRunner object, and analyze
 * and prepare each invoke one method on it. Each call first wraps the WAV bytes in a Uint8Array
 * that the script's collector owns, then turns any pending exception into a failure message.
 * prepare also hands the script a native resample callback and reads the settled, error, wav and
 * report members of the object it gets back.
 */
#include "runner/engine.h"

#include <jsc/jsc.h>

#include <cmath>
#include <string_view>

#include "base/facts.h"
#include "base/gobject_ref.h"
#include "sounds/resample.h"

namespace ovra::embedded {
// The bundle's script text, which Engine::load evaluates.
extern const std::string_view runner_engine;  // page/runner, built by Vite
}

namespace ovra::runner {
namespace {

// The pending exception's message, cleared; `fallback` when there is none.
std::string take_exception(JSCContext* context, const char* fallback) {
  JSCException* exception = jsc_context_get_exception(context);
  std::string message = exception ? jsc_exception_get_message(exception) : fallback;
  // Clearing matters: analyze and prepare test for a pending exception after each call, so one
  // left here would fail the next call with this old message.
  jsc_context_clear_exception(context);
  return message;
}

// A Uint8Array that owns `bytes` until the script's collector lets it go.
JSCValue* byte_array(JSCContext* context, std::vector<std::uint8_t> bytes) {
  // No storage to hand over: a buffer made of none would be null.
  if (bytes.empty()) return jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 0);
  // The vector moves to the heap so its storage stays where the ArrayBuffer points, and the
  // destroy callback deletes it once the collector frees the buffer.
  auto* held = new std::vector<std::uint8_t>(std::move(bytes));
  g_autoptr(JSCValue) buffer = jsc_value_new_array_buffer(
      context, held->data(), held->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
      held);
  // Offset 0 and length -1 make the view cover the whole buffer.
  return jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, 0, -1);
}

// A view into the array's own storage, valid only while the array lives, so callers copy what they
// keep.
std::span<const std::uint8_t> bytes_of(JSCValue* array) {
  gsize length = 0;
  auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
  return {data, length};
}

// The engine's resampler: the checks and the FFmpeg run of the editor's
// `resample_sound` command, on a 32-bit float WAV. A failure is thrown with
// its text, which prepareClip passes on.
JSCValue* resample(JSCValue* body, double rate, gpointer) {
  JSCContext* context = jsc_context_get_current();
  if (!jsc_value_is_typed_array(body)) {
    jsc_context_throw(context, "WAV input missing");
    return nullptr;
  }
  const auto input = bytes_of(body);
  // Only a whole number from 0 to 4e9 becomes its decimal text, so 48000 gives "48000"; 44100.5, a
  // negative or NaN gives "-", which check_resample_request receives as the rate.
  const std::string header = rate >= 0 && rate <= 4e9 && std::floor(rate) == rate
                                 ? std::to_string(static_cast<std::uint64_t>(rate))
                                 : std::string("-");
  auto checked = sounds::check_resample_request(header, input);
  // A failed check is carried forward as the same failure, so one branch below throws either
  // error.
  auto out =
      checked ? sounds::resample_blocking(input, *checked) : Result<std::vector<std::uint8_t>>(checked.failure());
  if (!out) {
    jsc_context_throw(context, out.error().c_str());
    return nullptr;
  }
  return byte_array(context, std::move(*out));
}

}  // namespace

struct Engine::Js {
  GObjectRef<JSCContext> context;
  GObjectRef<JSCValue> runner;
};

Engine::Engine(std::unique_ptr<Js> js) : js_(std::move(js)) {}
Engine::~Engine() = default;

Result<std::unique_ptr<Engine>> Engine::load() {
  auto js = std::make_unique<Js>();
  js->context = GObjectRef<JSCContext>::adopt(jsc_context_new());
  JSCContext* context = js->context.get();
  const auto& code = embedded::runner_engine;
  // Built once per process; the URI names the script in its own error messages.
  static const std::string source_uri = std::string(facts::PAGE_SCHEME) + "://runner/runner.js";
  g_autoptr(JSCValue) done = jsc_context_evaluate_with_source_uri(
      context, code.data(), static_cast<gssize>(code.size()), source_uri.c_str(), 1);
  // A syntax or top-level error in the bundle comes back as its own message.
  if (jsc_context_get_exception(context)) return fail(take_exception(context, "The audio engine did not load"));
  js->runner = GObjectRef<JSCValue>::adopt(jsc_context_get_value(context, "OvraRunner"));
  // A bundle that evaluated but defines no OvraRunner object cannot serve either call.
  if (!jsc_value_is_object(js->runner.get())) return fail("The audio engine did not load");
  return std::unique_ptr<Engine>(new Engine(std::move(js)));
}

Result<std::string> Engine::analyze(std::vector<std::uint8_t> wav, const std::string& options) {
  JSCContext* context = js_->context.get();
  // The WAV is moved into the script's array, so no copy is kept on this side.
  g_autoptr(JSCValue) input = byte_array(context, std::move(wav));
  g_autoptr(JSCValue) result = jsc_value_object_invoke_method(js_->runner.get(), "analyze", JSC_TYPE_VALUE, input,
                                                              G_TYPE_STRING, options.c_str(), G_TYPE_NONE);
  if (jsc_context_get_exception(context)) return fail(take_exception(context, "The analysis failed"));
  g_autofree char* text = jsc_value_to_string(result);
  return std::string(text);
}

Result<PreparedClip> Engine::prepare(std::vector<std::uint8_t> wav, const std::string& options,
                                     const std::string& head) {
  JSCContext* context = js_->context.get();
  g_autoptr(JSCValue) input = byte_array(context, std::move(wav));
  // The callback takes a value and a double and returns a value; it needs no user data.
  g_autoptr(JSCValue) resampler = jsc_value_new_function(context, "resample", G_CALLBACK(resample), nullptr, nullptr,
                                                         JSC_TYPE_VALUE, 2, JSC_TYPE_VALUE, G_TYPE_DOUBLE);
  g_autoptr(JSCValue) outcome = jsc_value_object_invoke_method(js_->runner.get(), "prepare", JSC_TYPE_VALUE, input,
                                                               G_TYPE_STRING, options.c_str(), G_TYPE_STRING,
                                                               head.c_str(), JSC_TYPE_VALUE, resampler, G_TYPE_NONE);
  // A throw inside prepare itself, as opposed to an error the outcome reports, ends up here.
  if (jsc_context_get_exception(context)) return fail(take_exception(context, "The preparation failed"));
  // The engine's promises run as the call returns: the resample is a plain
  // call, so nothing is left waiting on the outside.
  auto member = [&](const char* name) {
    return GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(outcome, name));
  };
  // settled is false when the script's promise had not resolved by the time the call returned.
  if (!jsc_value_to_boolean(member("settled").get())) return fail("The preparation did not finish");
  if (auto error = member("error"); !jsc_value_is_null(error.get())) {
    g_autofree char* text = jsc_value_to_string(error.get());
    return fail(text);
  }
  auto clip = member("wav");
  auto report = member("report");
  // The view points into the script's buffer, so the bytes are copied into the result before
  // clip's reference goes.
  const auto bytes = bytes_of(clip.get());
  g_autofree char* text = jsc_value_to_string(report.get());
  return PreparedClip{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::string(text)};
}

}  // namespace ovra::runner
