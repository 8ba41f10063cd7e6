// `wexo-webapi serve`: the HTTP host.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SERVE_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SERVE_H_

namespace wexo::http {

// Runs the HTTP host with the arguments after "serve"; returns the process exit status.
int RunServe(int argc, char** argv);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SERVE_H_
