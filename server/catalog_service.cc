// CatalogService: the session tenant and server info, which work on the
// session store and the server's own state, and the model, evidence-channel
// and mutable-table methods, each one local-session operation in the frame.

#include <limits>

#include <fmt/format.h>

#include "base/version.h"
#include "server/client_services.h"
#include "server/handler_frame.h"
#include "tavro/v1/catalog.pb.h"
#include "wire/convert/catalog_records.h"
#include "wire/convert/session_requests.h"

namespace tavro::server {

namespace {

namespace pb = v1::catalog;

constexpr std::string_view kService = "/tavro.v1.catalog.CatalogService/";

const std::string* metadata_value(const grpc::ServerContextBase& context, std::string_view key,
                                  std::string& holder) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end()) return nullptr;
  holder.assign(it->second.data(), it->second.size());
  return &holder;
}

// The session the call names, under the header rule.
std::optional<std::string> session_of(const grpc::ServerContextBase& context) {
  std::string holder;
  return session_id_from_header(metadata_value(context, kSessionHeader, holder));
}

grpc::Status missing_session_header() {
  return invalid_argument(
      fmt::format("request missing required `{}` metadata header", kSessionHeader));
}

// SetTenant. Session ids are the store's, never the client's: a call
// without the header opens a session and answers its id in the response
// header `tavro-session-id`; a call with one rebinds that session, and an
// id the store did not issue (or has forgotten) is NotFound.
grpc::Status set_tenant(const ClientServices& services, UnaryCall& call,
                        const pb::SetTenantRequest& request) {
  if (!request.has_tenant()) return invalid_argument("tenant field is required");
  std::optional<TenantId> tenant;
  if (!request.tenant().id().empty()) {
    auto parsed = parse_tenant_id(request.tenant().id());
    if (!parsed) return invalid_argument("invalid tenant id: " + parsed.error().display());
    tenant = *parsed;
  }
  if (services.auth) {
    std::string holder;
    switch (services.auth->may_bind(metadata_value(call.context, kAuthorizationHeader, holder),
                                    tenant)) {
      case TenantAuth::Verdict::Allowed: break;
      case TenantAuth::Verdict::Unauthenticated:
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "SetTenant needs a bearer token of [server.auth] "
                            "(metadata `authorization: Bearer <token>`)");
      case TenantAuth::Verdict::Forbidden:
        return grpc::Status(
            grpc::StatusCode::PERMISSION_DENIED,
            tenant ? fmt::format("this token may not bind tenant {}", tenant->to_string())
                   : std::string("this token may not bind a session to no tenant "
                                 "(list \"\" among its tenants)"));
    }
  }
  if (auto id = session_of(call.context)) {
    if (auto st = services.sessions->bind(*id, tenant); !st)
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          fmt::format("unknown session: call SetTenant without the `{}` header "
                                      "to open one",
                                      kSessionHeader));
    return grpc::Status::OK;
  }
  auto id = services.sessions->open(tenant);
  if (!id) return tavro_error_to_status(std::move(id.error()));
  call.context.AddInitialMetadata(std::string(kSessionHeader), *id);
  return grpc::Status::OK;
}

// These read and change only the session store and the server's own state:
// they answer on the callback thread, so they answer even while every
// handler thread is busy.
void mount_tenant_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "SetTenant"),
      [services](UnaryCall& call, const google::protobuf::Message& request,
                 google::protobuf::Message&) {
        return set_tenant(*services, call, static_cast<const pb::SetTenantRequest&>(request));
      },
      Blocking::No);
  router.set_handler(
      method_path(kService, "GetTenant"),
      [services](UnaryCall& call, const google::protobuf::Message&,
                 google::protobuf::Message& reply) {
        auto id = session_of(call.context);
        if (!id) return missing_session_header();
        auto tenant = services->sessions->tenant_of(*id);
        static_cast<pb::GetTenantResponse&>(reply).mutable_tenant()->set_id(
            tenant ? tenant->to_string() : std::string());
        return grpc::Status::OK;
      },
      Blocking::No);
  router.set_handler(
      method_path(kService, "ClearTenant"),
      [services](UnaryCall& call, const google::protobuf::Message&, google::protobuf::Message&) {
        auto id = session_of(call.context);
        if (!id) return missing_session_header();
        services->sessions->remove(*id);
        return grpc::Status::OK;
      },
      Blocking::No);
  router.set_handler(
      method_path(kService, "GetServerInfo"),
      [services](UnaryCall&, const google::protobuf::Message&, google::protobuf::Message& reply) {
        auto& out = static_cast<pb::GetServerInfoResponse&>(reply);
        out.set_version(std::string(kVersion));
        for (const char* kind : {"mysql", "postgres"}) out.add_federation_backends(kind);
        for (const char* scheme : {"azure", "file", "gs", "memory", "r2", "s3"})
          out.add_storage_schemes(scheme);
        for (const auto& name : service_tier_names(services->tiers)) out.add_services(name);
        out.set_broker(services->broker_kind);
        return grpc::Status::OK;
      },
      Blocking::No);
}

void mount_model_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "ListModels"),
      framed<pb::ListModelsRequest, pb::ListModelsResponse>(
          services, "list_models", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto models = s.local->list_models(ctx);
            if (!models) return tavro_error_to_status(std::move(models.error()));
            for (const auto& m : *models) *reply.add_models() = wire::model_info_to_wire(m);
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "DescribeModel"),
                     framed<pb::DescribeModelRequest, pb::DescribeModelResponse>(
                         services, "describe_model", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.model_id().empty())
                             return required_field_refusal("model_id");
                           auto model = s.local->describe_model(ctx, request.model_id());
                           if (!model) return tavro_error_to_status(std::move(model.error()));
                           if (!*model)
                             return grpc::Status(
                                 grpc::StatusCode::NOT_FOUND,
                                 fmt::format("model '{}' not found", request.model_id()));
                           auto info = wire::model_info_to_wire(**model);
                           reply.set_name(info.name());
                           reply.set_backend(info.backend());
                           reply.set_task(info.task());
                           reply.set_status(info.status());
                           return grpc::Status::OK;
                         }));
  router.set_handler(
      method_path(kService, "DeleteModel"),
      framed<pb::DeleteModelRequest, pb::DeleteModelResponse>(
          services, "delete_model", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            if (request.model_id().empty()) return required_field_refusal("model_id");
            std::optional<std::uint32_t> version;
            // A negative version names no row: it finds nothing.
            if (request.has_version())
              version = request.version() < 0 ? std::numeric_limits<std::uint32_t>::max()
                                              : static_cast<std::uint32_t>(request.version());
            if (auto st =
                    s.local->delete_model(ctx, request.model_id(), version, request.if_exists());
                !st)
              return tavro_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
}

void mount_channel_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "RegisterChannel"),
      framed<pb::RegisterChannelRequest, pb::RegisterChannelResponse>(
          services, "register_channel", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            if (auto bad = client_id_refusal("channel_id", request.channel_id())) return *bad;
            auto id = wire::channel_id_from_wire(request.channel_id());
            if (!id) return id.error();
            auto columns = wire::channel_columns_from_wire(request.columns());
            if (!columns) return columns.error();
            if (auto st = s.local->register_channel(ctx, *id, *columns, request.priority()); !st)
              return tavro_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "AddChannelColumns"),
      framed<pb::AddChannelColumnsRequest, pb::AddChannelColumnsResponse>(
          services, "add_channel_columns", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            auto id = wire::channel_id_from_wire(request.channel_id());
            if (!id) return id.error();
            auto columns = wire::channel_columns_from_wire(request.columns());
            if (!columns) return columns.error();
            if (auto st = s.local->add_channel_columns(ctx, *id, *columns); !st)
              return tavro_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "ListChannels"),
      framed<pb::ListChannelsRequest, pb::ListChannelsResponse>(
          services, "list_channels", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto channels = s.local->list_channels(ctx);
            if (!channels) return tavro_error_to_status(std::move(channels.error()));
            for (const auto& c : *channels) *reply.add_channels() = wire::channel_info_to_wire(c);
            return grpc::Status::OK;
          }));
}

void mount_mutable_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(method_path(kService, "CreateMutableTable"),
                     framed<pb::CreateMutableTableRequest, pb::CreateMutableTableResponse>(
                         services, "create_mutable_table", Access::Write,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           // A missing definition or id is the conversion's to name.
                           if (const auto& d = request.definition(); !d.id().empty())
                             if (auto bad = client_id_refusal("definition.id", d.id())) return *bad;
                           auto definition =
                               wire::create_mutable_table_from_wire(request, ctx.tenant);
                           if (!definition) return definition.error();
                           auto id = s.local->create_mutable_table(ctx, std::move(*definition));
                           if (!id) return tavro_error_to_status(std::move(id.error()));
                           reply.set_mutable_table_id(*id);
                           return grpc::Status::OK;
                         }));
  router.set_handler(
      method_path(kService, "DropMutableTable"),
      framed<pb::DropMutableTableRequest, pb::DropMutableTableResponse>(
          services, "drop_mutable_table", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            auto id = wire::mutable_table_id_from_wire(request.mutable_table_id());
            if (!id) return id.error();
            // Only the caller's own table: a tenant never drops a shared one.
            if (auto st = s.local->drop_mutable_table(ctx, *id); !st)
              return tavro_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "ListMutableTables"),
      framed<pb::ListMutableTablesRequest, pb::ListMutableTablesResponse>(
          services, "list_mutable_tables", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto tables = s.local->list_mutable_tables(ctx);
            if (!tables) return tavro_error_to_status(std::move(tables.error()));
            for (const auto& t : *tables) {
              auto wire = wire::mutable_definition_to_wire(*t);
              if (!wire) return wire.error();
              *reply.add_tables() = std::move(*wire);
            }
            return grpc::Status::OK;
          }));
}

// Whether registering a source failed because its id is taken. Source ids
// are one space for every tenant (the catalog's key): the caller is told the
// id is taken, never by whom.
bool source_id_taken(const TavroError& error) {
  if (const auto* s = error.as<TavroError::Source>())
    return s->message == "Source already registered";
  if (const auto* b = error.as<TavroError::BackendDriver>()) {
    if (b->error.is<BackendError::Constraint>()) return true;
    const std::string text = b->error.display();
    return text.find("UNIQUE constraint failed: sources.") != std::string::npos ||
           (text.find("duplicate key value") != std::string::npos &&
            text.find("sources") != std::string::npos);
  }
  return false;
}

void mount_source_methods(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  router.set_handler(
      method_path(kService, "AddSource"),
      framed<pb::AddSourceRequest, pb::AddSourceResponse>(
          services, "add_source", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            if (auto bad = client_id_refusal("source_id", request.source_id())) return *bad;
            auto kind = wire::source_kind_from_wire(request.source_kind());
            if (!kind) return kind.error();
            if (!request.has_connection()) return required_field_refusal("connection");
            auto connection = wire::source_connection_from_wire(request.connection());
            if (!connection) return connection.error();
            if (auto st = s.local->add_source(ctx, request.source_id(), *kind, *connection); !st) {
              if (source_id_taken(st.error()))
                return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                                    fmt::format("source `{}` already exists", request.source_id()));
              return tavro_error_to_status(std::move(st.error()));
            }
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "RemoveSource"),
      framed<pb::RemoveSourceRequest, pb::RemoveSourceResponse>(
          services, "remove_source", Access::Write,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto& request, auto&) {
            if (request.source_id().empty()) return required_field_refusal("source_id");
            if (auto st = s.local->remove_source(ctx, request.source_id()); !st)
              return tavro_error_to_status(std::move(st.error()));
            return grpc::Status::OK;
          }));
  router.set_handler(
      method_path(kService, "ListSources"),
      framed<pb::ListSourcesRequest, pb::ListSourcesResponse>(
          services, "list_sources", Access::Read,
          [](const ClientServices& s, const ai::RequestContext& ctx, const auto&, auto& reply) {
            auto sources = s.local->list_sources(ctx);
            if (!sources) return tavro_error_to_status(std::move(sources.error()));
            for (auto& info : *sources)
              *reply.add_sources() = wire::source_info_to_wire(std::move(info));
            return grpc::Status::OK;
          }));
  router.set_handler(method_path(kService, "DescribeSource"),
                     framed<pb::DescribeSourceRequest, pb::DescribeSourceResponse>(
                         services, "describe_source", Access::Read,
                         [](const ClientServices& s, const ai::RequestContext& ctx,
                            const auto& request, auto& reply) {
                           if (request.source_id().empty())
                             return required_field_refusal("source_id");
                           auto info = s.local->describe_source(ctx, request.source_id());
                           if (!info) return tavro_error_to_status(std::move(info.error()));
                           if (!*info)
                             return tavro_error_to_status(TavroError::NotFound{
                                 NotFoundTarget{NotFoundTarget::Source{request.source_id()}}});
                           auto out = wire::source_info_to_wire(std::move(**info));
                           reply.set_source_id(out.source_id());
                           reply.set_source_kind(out.source_kind());
                           reply.set_status(out.status());
                           *reply.mutable_tables() = std::move(*out.mutable_tables());
                           *reply.mutable_source_tables() = std::move(*out.mutable_source_tables());
                           return grpc::Status::OK;
                         }));
}

}  // namespace

void mount_catalog_service(ServiceRouter& router, std::shared_ptr<const ClientServices> services) {
  mount_tenant_methods(router, services);
  mount_model_methods(router, services);
  mount_channel_methods(router, services);
  mount_mutable_methods(router, services);
  mount_source_methods(router, services);
}

}  // namespace tavro::server
