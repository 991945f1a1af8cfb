/*
 * Registers the builtin tool groups in a ToolRegistry, logging the outcome as it goes. The two
 * outer entry points narrow down to one routine: a database service is reduced to its pool, then
 * settings are turned into a table of registration callbacks, and finally that table is run in a
 * fixed order against the registry. Most groups are mandatory and their first error ends the run,
 * the SQL groups may fail without stopping it, and the describe groups run only when there is a
 * pool. Callers can supply their own table to replace what gets registered while keeping this
 * order and error policy.
 */
#include "orvane/tools/builtin/register.h"

#include "builtin/settings.h"
#include "logger/logger.h"
#include "orvane/tools/builtin/codeinterpreter/code_interpreter.h"
#include "orvane/tools/builtin/describe/describe.h"
#include "orvane/tools/builtin/imagedesigner/image_designer.h"
#include "orvane/tools/builtin/localsystem/local_system.h"
#include "orvane/tools/builtin/office/office_tools.h"
#include "orvane/tools/builtin/sql/tools.h"
#include "orvane/tools/builtin/web/web_browsing.h"
#include "search/search.h"

namespace pelto::orvane::tools::builtin {

// Builds the table without registering anything. The web and image designer callbacks hold their
// own shared_ptr to the settings, so the table stays usable after the caller drops its reference,
// and they read the settings only when invoked.
BuiltinGroups DefaultBuiltinGroups(std::shared_ptr<const pelto::builtin::Settings> settings) {
  // Null means default-constructed settings; the callbacks below dereference the pointer without
  // checking it.
  if (!settings) settings = std::make_shared<const pelto::builtin::Settings>();
  return {
      .web = [settings](ToolRegistry& r) {
        return web::RegisterWebBrowsing(r, search::NewService(search::OptionsFromSettings(*settings)));
      },
      .local_system = [](ToolRegistry& r) { return localsystem::RegisterLocalSystem(r); },
      .image_designer = [settings](ToolRegistry& r) {
        return imagedesigner::RegisterImageDesigner(
            r, {.placeholder_origin = pelto::builtin::GetPlaceholderImageBaseUrl(*settings)});
      },
      .code_interpreter = [](ToolRegistry& r) { return codeinterpreter::RegisterCodeInterpreter(r); },
      .calculator = [](ToolRegistry& r) { return codeinterpreter::RegisterCalculator(r); },
      .office_word = [](ToolRegistry& r) { return office::RegisterOfficeWord(r); },
      .office_excel = [](ToolRegistry& r) { return office::RegisterOfficeExcel(r); },
      .office_powerpoint = [](ToolRegistry& r) { return office::RegisterOfficePowerPoint(r); },
      .postgres = [](ToolRegistry& r) { return sql::RegisterPostgres(r); },
      .mysql = [](ToolRegistry& r) { return sql::RegisterMySQL(r); },
      .image_describe = [](ToolRegistry& r,
                           std::shared_ptr<database::Pool> db) { return describe::RegisterImageDescribe(r, db); },
      .video_describe = [](ToolRegistry& r,
                           std::shared_ptr<database::Pool> db) { return describe::RegisterVideoDescribe(r, db); },
  };
}

// Returns the first error from a mandatory or describe group, and nothing here undoes earlier
// registrations. If the calculator group fails, for example, the four groups before it have
// already run on the registry, and neither the office nor the SQL groups are tried.
base::Status RegisterAllWithGroups(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   const BuiltinGroups& groups) {
  logger::Printf("Registering builtin tools (qorb)...");

  // The groups that abort the run, each with the line of its success (none: the line
  // comes after the last of a set).
  const auto run = [&](const BuiltinGroups::Group& group, const char* registered) -> base::Status {
    PELTO_TRY(group(registry));
    if (registered != nullptr) logger::Printf("✅ Registered: {}", registered);
    return base::Ok();
  };
  PELTO_TRY(run(groups.web, "tolv-web-browsing (search, crawlSinglePage, crawlMultiPages)"));
  PELTO_TRY(run(groups.local_system, "tolv-local-system (list, read, search, write, rename, move)"));
  PELTO_TRY(run(groups.image_designer, "tolv-image-designer (text2image)"));
  PELTO_TRY(run(groups.code_interpreter, "tolv-code-interpreter (python)"));
  PELTO_TRY(run(groups.calculator, "calculator"));
  // Word and Excel pass nullptr because the PowerPoint call logs one line for all three. If Excel
  // fails, Word has been registered but no success line mentions it.
  PELTO_TRY(run(groups.office_word, nullptr));
  PELTO_TRY(run(groups.office_excel, nullptr));
  PELTO_TRY(run(groups.office_powerpoint, "office-word, office-excel, office-powerpoint (create, update, read)"));

  // A SQL failure is logged and dropped, so an Ok result does not prove that these tools exist.
  // PostgreSQL and MySQL are independent: one failing does not keep the other from being tried.
  if (auto st = groups.postgres(registry); !st) {
    logger::Printf("⚠️  Failed to register PostgreSQL tools: {}", st.error().message());
  } else {
    logger::Printf(
        "✅ Registered: postgres_attach, postgres_query, postgres_execute, postgres_list_tables, postgres_describe, "
        "postgres_detach");
  }
  if (auto st = groups.mysql(registry); !st) {
    logger::Printf("⚠️  Failed to register MySQL tools: {}", st.error().message());
  } else {
    logger::Printf(
        "✅ Registered: mysql_attach, mysql_query, mysql_execute, mysql_list_tables, mysql_describe, mysql_detach");
  }

  // A missing pool is a normal way to run, so this returns Ok with the describe tools absent. With
  // a pool, their errors are returned like those of the mandatory groups.
  if (db == nullptr) {
    logger::Printf("⚠️  Skipped: tolv-image-describe (no database connection)");
    logger::Printf("⚠️  Skipped: tolv-video-describe (no database connection)");
    return base::Ok();
  }
  PELTO_TRY(groups.image_describe(registry, db));
  logger::Printf("✅ Registered: tolv-image-describe (getImageDescription)");
  PELTO_TRY(groups.video_describe(registry, db));
  logger::Printf("✅ Registered: tolv-video-describe (getVideoTranscription)");
  return base::Ok();
}

base::Status RegisterAllWithDB(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                               std::shared_ptr<const pelto::builtin::Settings> settings) {
  // The temporary table binds to a const reference and lives until the call returns, so the
  // callbacks stay valid throughout the run.
  return RegisterAllWithGroups(registry, std::move(db), DefaultBuiltinGroups(std::move(settings)));
}

base::Status RegisterAllWithDatabase(ToolRegistry& registry, database::Service& db,
                                     std::shared_ptr<const pelto::builtin::Settings> settings) {
  // If the service hands back a null pool, the describe tools are skipped and the rest still
  // registers.
  return RegisterAllWithDB(registry, db.DB(), std::move(settings));
}

}  // namespace pelto::orvane::tools::builtin
