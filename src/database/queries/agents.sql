-- name: BatchLinkAgentToFiles :exec
INSERT INTO agents_files (agent_id, file_id, enabled, created_at, updated_at)
VALUES (?, ?, ?, ?, ?);

-- name: CreateAgent :one
INSERT INTO agents (
  id, title, description, tags, avatar, background_color, plugins, chat_config, few_shots,
  model, params, provider, system_role, tts, virtual, opening_message, opening_questions,
  created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING *;

-- name: DeleteAgent :exec
DELETE FROM agents WHERE id = ?;

-- name: DuplicateAgentForSession :one
-- @param 1 ID string
-- @param 2 CreatedAt int64
-- @param 3 UpdatedAt int64
INSERT INTO agents (
  id, title, description, tags, avatar, background_color, plugins, chat_config, few_shots,
  model, params, provider, system_role, tts, virtual, opening_message, opening_questions,
  created_at, updated_at
)
SELECT ?, a.title, a.description, a.tags, a.avatar, a.background_color, a.plugins, a.chat_config,
       a.few_shots, a.model, a.params, a.provider, a.system_role, a.tts, a.virtual,
       a.opening_message, a.opening_questions, ?, ?
FROM agents a
INNER JOIN agents_to_sessions ats ON a.id = ats.agent_id
WHERE ats.session_id = ?
LIMIT 1
RETURNING *;

-- name: GetAgent :one
SELECT * FROM agents WHERE id = ? LIMIT 1;

-- name: GetAgentBySessionId :one
SELECT a.* FROM agents a
INNER JOIN agents_to_sessions ats ON a.id = ats.agent_id
WHERE ats.session_id = ?
LIMIT 1;

-- name: GetAgentFileIds :many
SELECT file_id FROM agents_files
WHERE agent_id = ? AND file_id IN (/*SLICE:fileIds*/?);

-- name: GetAgentFiles :many
SELECT f.* FROM files f
INNER JOIN agents_files af ON f.id = af.file_id
WHERE af.agent_id = ?;

-- name: GetAgentFilesWithEnabled :many
-- @col enabled int64
SELECT f.*, COALESCE(af.enabled, 0) as enabled
FROM files f
LEFT JOIN agents_files af ON f.id = af.file_id AND af.agent_id = ?
ORDER BY f.created_at DESC;

-- name: GetAgentKnowledgeBases :many
-- @col enabled int64
SELECT kb.*, COALESCE(akb.enabled, 0) as enabled
FROM knowledge_bases kb
LEFT JOIN agents_knowledge_bases akb ON kb.id = akb.knowledge_base_id AND akb.agent_id = ?
ORDER BY kb.created_at DESC;

-- name: GetAgentSessions :many
SELECT s.* FROM sessions s
INNER JOIN agents_to_sessions ats ON s.id = ats.session_id
WHERE ats.agent_id = ?;

-- name: GetOrphanedAgents :many
SELECT a.* FROM agents a
LEFT JOIN agents_to_sessions ats ON a.id = ats.agent_id
WHERE ats.agent_id IS NULL;

-- name: GetSessionAgents :many
SELECT a.* FROM agents a
INNER JOIN agents_to_sessions ats ON a.id = ats.agent_id
WHERE ats.session_id = ?;

-- name: LinkAgentToFile :exec
INSERT INTO agents_files (file_id, agent_id, enabled, created_at, updated_at)
VALUES (?, ?, ?, ?, ?);

-- name: LinkAgentToKnowledgeBase :exec
INSERT INTO agents_knowledge_bases (agent_id, knowledge_base_id, enabled, created_at, updated_at)
VALUES (?, ?, ?, ?, ?);

-- name: LinkAgentToSession :exec
INSERT INTO agents_to_sessions (agent_id, session_id) VALUES (?, ?);

-- name: LinkDuplicatedAgentToSession :exec
INSERT INTO agents_to_sessions (agent_id, session_id) VALUES (?, ?);

-- name: ListAgents :many
SELECT * FROM agents
ORDER BY updated_at DESC
LIMIT ? OFFSET ?;

-- name: SearchAgents :many
SELECT * FROM agents
WHERE (title LIKE ? OR description LIKE ?)
ORDER BY updated_at DESC
LIMIT ?;

-- name: ToggleAgentFile :exec
UPDATE agents_files SET enabled = ?
WHERE agent_id = ? AND file_id = ?;

-- name: ToggleAgentKnowledgeBase :exec
UPDATE agents_knowledge_bases SET enabled = ?
WHERE agent_id = ? AND knowledge_base_id = ?;

-- name: UnlinkAgentFromFile :exec
DELETE FROM agents_files WHERE file_id = ? AND agent_id = ?;

-- name: UnlinkAgentFromKnowledgeBase :exec
DELETE FROM agents_knowledge_bases WHERE agent_id = ? AND knowledge_base_id = ?;

-- name: UnlinkAgentFromSession :exec
DELETE FROM agents_to_sessions WHERE agent_id = ? AND session_id = ?;

-- name: UpdateAgent :one
UPDATE agents SET
  title = ?, description = ?, tags = ?, avatar = ?, background_color = ?, plugins = ?,
  chat_config = ?, few_shots = ?, model = ?, params = ?, provider = ?, system_role = ?, tts = ?,
  opening_message = ?, opening_questions = ?, updated_at = ?
WHERE id = ?
RETURNING *;
