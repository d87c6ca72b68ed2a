// The Node.js entry points of quorvalen-notification-permission: getStatus() and
// request(), each returning at once a promise that always resolves with one result
// object. The centre is asked on a thread of Node's worker pool; the promise is
// resolved back on the JavaScript thread.
//
//   const permission = require('./bin/linux-x64/quorvalen-notification-permission.node');
//   const { status, granted, error } = await permission.getStatus();

#include <node_api.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "native-addons/macos/notification-permission/PermissionResult.h"
#include "native-addons/macos/notification-permission/PermissionWork.h"
#include "platform/notify/NotificationCenter.h"

namespace {

namespace permission = quorvalen::notification_permission;

// What the async work carries: the call's share of the record, and its waits.
struct PermissionCall {
  std::shared_ptr<permission::PermissionWork> work;
  permission::PermissionWaits waits;
};

napi_value makeBoolean(napi_env env, bool value) {
  napi_value result = nullptr;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value makeString(napi_env env, const std::string& text) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

// Resolves the call's promise with its result object, keys in their fixed order.
void resolveWithResult(napi_env env, const permission::PermissionWork& work, bool completed) {
  const permission::PermissionResult result = permission::makePermissionResult(completed, work);
  napi_value object = nullptr;
  napi_create_object(env, &object);
  napi_set_named_property(env, object, "supported", makeBoolean(env, result.supported));
  napi_set_named_property(env, object, "status", makeString(env, result.status));
  napi_set_named_property(env, object, "granted", makeBoolean(env, result.granted));
  napi_set_named_property(env, object, "canRequest", makeBoolean(env, result.canRequest));
  napi_set_named_property(env, object, "requiresSettings", makeBoolean(env, result.requiresSettings));
  napi_set_named_property(env, object, "prompted", makeBoolean(env, result.prompted));
  if (!result.error.empty()) napi_set_named_property(env, object, "error", makeString(env, result.error));
  napi_resolve_deferred(env, work.deferred, object);
}

void ExecutePermissionWork(napi_env /*env*/, void* data) {
  auto* call = static_cast<PermissionCall*>(data);
  try {
    permission::executePermissionWork(call->work, platform::notify::NotificationCenter::current(), call->waits);
  } catch (const std::exception& error) {
    // No thread for the answer, for one: the call resolves with the reason.
    call->work->errorMessage = error.what();
  }
}

void CompletePermissionWork(napi_env env, napi_status status, void* data) {
  std::unique_ptr<PermissionCall> call(static_cast<PermissionCall*>(data));
  resolveWithResult(env, *call->work, status == napi_ok);
  napi_delete_async_work(env, call->work->asyncWork);
  // The call's share of the record goes with `call`; a handler of the centre that has
  // not run yet keeps the rest alive and finds its slot closed.
}

napi_value startPermissionWork(napi_env env, bool shouldRequest, const char* resourceName) {
  auto call = std::make_unique<PermissionCall>(PermissionCall{
      .work = std::make_shared<permission::PermissionWork>(shouldRequest),
      .waits = permission::PermissionWaits::fromText(std::getenv(permission::kWaitsVariable)),
  });
  permission::PermissionWork& work = *call->work;
  napi_value promise = nullptr;
  napi_create_promise(env, &work.deferred, &promise);
  napi_value name = nullptr;
  napi_create_string_utf8(env, resourceName, NAPI_AUTO_LENGTH, &name);
  if (napi_create_async_work(env, nullptr, name, ExecutePermissionWork, CompletePermissionWork, call.get(),
                             &work.asyncWork) != napi_ok ||
      napi_queue_async_work(env, work.asyncWork) != napi_ok) {
    // Never queued, so never completed: resolve now rather than leave the promise
    // pending forever.
    resolveWithResult(env, work, false);
    if (work.asyncWork) napi_delete_async_work(env, work.asyncWork);
    return promise;
  }
  call.release();  // CompletePermissionWork takes it back
  return promise;
}

napi_value GetStatus(napi_env env, napi_callback_info /*info*/) {
  return startPermissionWork(env, false, "getNotificationPermissionStatus");
}

napi_value Request(napi_env env, napi_callback_info /*info*/) {
  return startPermissionWork(env, true, "requestNotificationPermission");
}

void exportFunction(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function);
  napi_set_named_property(env, exports, name, function);
}

}  // namespace

// Defines node_api_module_get_api_version_v1 (returns NAPI_VERSION) and
// napi_register_module_v1.
NAPI_MODULE_INIT() {
  exportFunction(env, exports, "getStatus", GetStatus);
  exportFunction(env, exports, "request", Request);
  return exports;
}
