-- name: GetUserSettings :one
-- @col key_vaults string?
SELECT id, tts, hotkey, pelto_open(key_vaults) AS key_vaults, general, language_model, system_agent, default_agent, tool, image
FROM user_settings WHERE id = ? LIMIT 1;

-- name: UpdateUserSettings :one
-- @param 1 Tts string?
-- @param 2 Hotkey string?
-- @param 3 KeyVaults string?
-- @param 4 General string?
-- @param 5 LanguageModel string?
-- @param 6 SystemAgent string?
-- @param 7 DefaultAgent string?
-- @param 8 Tool string?
-- @param 9 Image string?
UPDATE user_settings SET
  tts = COALESCE(?, tts),
  hotkey = COALESCE(?, hotkey),
  key_vaults = COALESCE(pelto_seal(?), key_vaults),
  general = COALESCE(?, general),
  language_model = COALESCE(?, language_model),
  system_agent = COALESCE(?, system_agent),
  default_agent = COALESCE(?, default_agent),
  tool = COALESCE(?, tool),
  image = COALESCE(?, image)
WHERE id = ?
RETURNING id, tts, hotkey, pelto_open(key_vaults) AS key_vaults, general, language_model, system_agent, default_agent, tool, image;

-- name: UpsertUserSettings :one
INSERT INTO user_settings (
  id, tts, hotkey, key_vaults, general, language_model, system_agent, default_agent, tool, image
) VALUES (?, ?, ?, pelto_seal(?), ?, ?, ?, ?, ?, ?)
ON CONFLICT(id) DO UPDATE SET
  tts = excluded.tts,
  hotkey = excluded.hotkey,
  key_vaults = excluded.key_vaults,
  general = excluded.general,
  language_model = excluded.language_model,
  system_agent = excluded.system_agent,
  default_agent = excluded.default_agent,
  tool = excluded.tool,
  image = excluded.image
RETURNING id, tts, hotkey, pelto_open(key_vaults) AS key_vaults, general, language_model, system_agent, default_agent, tool, image;

-- name: CreateAPIKey :one
INSERT INTO api_keys (name, key, enabled, expires_at, last_used_at, created_at, updated_at)
VALUES (?, pelto_sha256_hex(?), ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAPIKey :exec
DELETE FROM api_keys WHERE id = ?;

-- name: DeleteAllAPIKeys :exec
DELETE FROM api_keys;

-- name: GetAPIKey :one
SELECT * FROM api_keys WHERE id = ? LIMIT 1;

-- name: GetAPIKeyByKey :one
-- @param 1 Key string
WITH given(k) AS (SELECT ?)
SELECT api_keys.* FROM api_keys, given
WHERE api_keys.key = pelto_sha256_hex(given.k)
   OR (api_keys.key = given.k
       AND NOT (length(api_keys.key) = 64 AND api_keys.key NOT GLOB '*[^0-9a-f]*'))
LIMIT 1;

-- name: ListAPIKeys :many
SELECT * FROM api_keys ORDER BY created_at DESC;

-- name: UpdateAPIKey :one
UPDATE api_keys SET name = ?, enabled = ?, expires_at = ?, updated_at = ? WHERE id = ?
RETURNING *;

-- name: UpdateAPIKeyLastUsed :exec
UPDATE api_keys SET last_used_at = ? WHERE id = ?;

-- name: CreatePlugin :one
INSERT INTO user_installed_plugins (identifier, type, manifest, custom_params, settings, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAllPlugins :exec
DELETE FROM user_installed_plugins;

-- name: DeletePlugin :exec
DELETE FROM user_installed_plugins WHERE identifier = ?;

-- name: GetPlugin :one
SELECT * FROM user_installed_plugins WHERE identifier = ? LIMIT 1;

-- name: ListPlugins :many
SELECT * FROM user_installed_plugins ORDER BY created_at DESC;

-- name: UpdatePlugin :exec
UPDATE user_installed_plugins SET type = ?, manifest = ?, custom_params = ?, settings = ?, updated_at = ?
WHERE identifier = ?;

-- name: UpsertPlugin :one
INSERT INTO user_installed_plugins (identifier, type, manifest, custom_params, settings, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT(identifier) DO UPDATE SET
  type = excluded.type,
  manifest = excluded.manifest,
  custom_params = excluded.custom_params,
  settings = excluded.settings,
  updated_at = excluded.updated_at
RETURNING *;
