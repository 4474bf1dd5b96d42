#include "src/http.h"

namespace solvik {

// Placeholder until the dashboard lands.
web::HandlerResult renderIndex(const PageContext&, const web::Request&, web::Response& res) {
    res.body = "dashboard";
    return {};
}

}  // namespace solvik
