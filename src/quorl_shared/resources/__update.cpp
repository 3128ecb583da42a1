// quorl_shared.resources.__update: maintenance script that refreshes the
// front-end files in the resources folder from their public sources.
#include "quorl_shared/modules.h"

namespace quorl::resources::update {

namespace {

struct Source {
    const char *url;
    const char *file;
};

const Source kSources[] = {
    {"https://fonts.googleapis.com/icon?family=Material+Icons", "material.icons.css"},
    {"https://cdnjs.cloudflare.com/ajax/libs/materialize/1.0.0/css/materialize.min.css",
     "materialize.min.css"},
    {"https://cdnjs.cloudflare.com/ajax/libs/materialize/1.0.0/js/materialize.min.js",
     "materialize.min.js"},
    // The polyfill bundle comes from the maintained mirror of the service.
    {"https://polyfill-fastly.io/v3/polyfill.min.js?features=es6", "polyfill.min.js"},
    {"https://cdn.jsdelivr.net/npm/mathjax@3/es5/tex-mml-chtml.js", "tex-mml-chtml.js"},
};

}  // namespace

void init(nb::module_ m) {
    Scope scope(nb::cast<std::string>(m.attr("__name__")));
    m.attr("__doc__") =
        "This is a private, internal-use, maintenance script to update embedded\n"
        "resources from primary sources.";
    nb::object Path = native::import_from("pathlib", "Path");
    nb::object requests = native::import("requests");
    m.attr("Path") = Path;
    m.attr("requests") = requests;

    nb::list resources;
    for (const Source &s : kSources) {
        nb::list pair;
        pair.append(s.url);
        pair.append(s.file);
        resources.append(pair);
    }
    m.attr("resources") = resources;

    // The script's own folder: the resources folder of the installed package.
    nb::object folder = Path(native::package_dir()).attr("joinpath")("resources");
    nb::object update = scope.def("update_resources", [resources, folder, requests](Args &) {
                                 for (nb::handle pair : resources) {
                                     // Download first: a failed fetch leaves its file untouched.
                                     nb::object answer = requests.attr("get")(pair[0]);
                                     native::write_file(folder.attr("joinpath")(pair[1]), "w",
                                                        answer.attr("text"));
                                 }
                             }).build();
    m.attr("update_resources") = update;

    if (is_text(m.attr("__name__"), "__main__"))
        update();
}

}  // namespace quorl::resources::update
