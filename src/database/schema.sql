-- Application database schema. Run once, inside one transaction, on a new database.

-- user_settings
CREATE TABLE IF NOT EXISTS user_settings (
  id TEXT PRIMARY KEY,
  tts TEXT, -- JSON
  hotkey TEXT, -- JSON
  key_vaults TEXT, -- JSON
  general TEXT, -- JSON
  language_model TEXT, -- JSON
  system_agent TEXT, -- JSON
  default_agent TEXT, -- JSON
  tool TEXT, -- JSON
  image TEXT -- JSON
);

-- user_installed_plugins
CREATE TABLE IF NOT EXISTS user_installed_plugins (
  identifier TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('plugin', 'customPlugin')),
  manifest TEXT, -- JSON
  settings TEXT, -- JSON
  custom_params TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (identifier)
);

-- global_files
CREATE TABLE IF NOT EXISTS global_files (
  hash_id TEXT PRIMARY KEY,
  file_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  url TEXT NOT NULL,
  metadata TEXT, -- JSON
  creator TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- files
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  file_type TEXT NOT NULL,
  file_hash TEXT REFERENCES global_files(hash_id),
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  url TEXT NOT NULL,
  source TEXT, -- JSON
  metadata TEXT, -- JSON
  chunk_count INTEGER DEFAULT 0,
  chunking_status TEXT DEFAULT 'pending',
  embedding_status TEXT DEFAULT 'pending',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- knowledge_bases
CREATE TABLE IF NOT EXISTS knowledge_bases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  avatar TEXT,
  type TEXT,
  is_public INTEGER DEFAULT 0 NOT NULL, -- 0/1
  settings TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- knowledge_base_files
CREATE TABLE IF NOT EXISTS knowledge_base_files (
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (knowledge_base_id, file_id)
);

-- agents
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY,
  title TEXT,
  description TEXT,
  tags TEXT DEFAULT '[]', -- JSON
  avatar TEXT,
  background_color TEXT,
  plugins TEXT DEFAULT '[]', -- JSON
  chat_config TEXT, -- JSON
  few_shots TEXT, -- JSON
  model TEXT,
  params TEXT DEFAULT '{}', -- JSON
  provider TEXT,
  system_role TEXT,
  tts TEXT, -- JSON
  virtual INTEGER DEFAULT 0 NOT NULL, -- 0/1
  opening_message TEXT,
  opening_questions TEXT DEFAULT '[]', -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- session_groups
CREATE TABLE IF NOT EXISTS session_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort INTEGER,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- sessions
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT,
  description TEXT,
  avatar TEXT,
  background_color TEXT,
  type TEXT DEFAULT 'agent',
  group_id TEXT REFERENCES session_groups(id) ON DELETE SET NULL,
  pinned INTEGER DEFAULT 0 NOT NULL, -- 0/1
  model TEXT,
  tags TEXT DEFAULT '[]', -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- topics
CREATE TABLE IF NOT EXISTS topics (
  id TEXT PRIMARY KEY,
  title TEXT,
  favorite INTEGER DEFAULT 0 NOT NULL, -- 0/1
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  group_id TEXT REFERENCES chat_groups(id) ON DELETE CASCADE,
  history_summary TEXT, -- JSON
  metadata TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- threads
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  type TEXT NOT NULL CHECK (type IN ('continuation', 'standalone')),
  status TEXT DEFAULT 'active' CHECK (status IN ('active', 'deprecated', 'archived')),
  topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
  source_message_id TEXT NOT NULL,
  parent_thread_id TEXT REFERENCES threads(id) ON DELETE SET NULL,
  last_active_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- messages
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  content TEXT, -- JSON
  reasoning TEXT, -- JSON
  search TEXT, -- JSON
  metadata TEXT, -- JSON
  model TEXT, -- JSON
  provider TEXT, -- JSON
  favorite INTEGER DEFAULT 0 NOT NULL, -- 0/1
  error TEXT, -- JSON
  tools TEXT, -- JSON
  trace_id TEXT,
  observation_id TEXT,
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  topic_id TEXT REFERENCES topics(id) ON DELETE CASCADE,
  thread_id TEXT REFERENCES threads(id) ON DELETE CASCADE,
  parent_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
  quota_id TEXT REFERENCES messages(id) ON DELETE SET NULL,
  agent_id TEXT REFERENCES agents(id) ON DELETE SET NULL,
  group_id TEXT REFERENCES chat_groups(id) ON DELETE SET NULL,
  target_id TEXT,
  message_group_id TEXT REFERENCES message_groups(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- message_plugins
CREATE TABLE IF NOT EXISTS message_plugins (
  id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  tool_call_id TEXT,
  type TEXT DEFAULT 'default' CHECK (type IN ('default', 'markdown', 'standalone', 'builtin')),
  api_name TEXT,
  arguments TEXT, -- JSON
  identifier TEXT,
  state TEXT, -- JSON
  error TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- message_tts
CREATE TABLE IF NOT EXISTS message_tts (
  id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  content_md5 TEXT,
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  voice TEXT
);

-- message_translates
CREATE TABLE IF NOT EXISTS message_translates (
  id TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  content TEXT, -- JSON
  "from" TEXT,
  "to" TEXT
);

-- message_queries
CREATE TABLE IF NOT EXISTS message_queries (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  rewrite_query TEXT,
  user_query TEXT
);

-- message_query_chunks (link table, no model record)
CREATE TABLE IF NOT EXISTS message_query_chunks (
  message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,
  query_id TEXT REFERENCES message_queries(id) ON DELETE CASCADE,
  chunk_id TEXT REFERENCES chunks(id) ON DELETE CASCADE,
  similarity INTEGER,
  PRIMARY KEY (chunk_id, message_id, query_id)
);

-- message_chunks (link table, no model record)
CREATE TABLE IF NOT EXISTS message_chunks (
  message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,
  chunk_id TEXT REFERENCES chunks(id) ON DELETE CASCADE,
  PRIMARY KEY (chunk_id, message_id)
);

-- messages_files (link table, no model record)
CREATE TABLE IF NOT EXISTS messages_files (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  PRIMARY KEY (file_id, message_id)
);

-- chunks
CREATE TABLE IF NOT EXISTS chunks (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  document_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  text TEXT,
  abstract TEXT,
  metadata TEXT, -- JSON
  chunk_index INTEGER,
  type TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- unstructured_chunks
CREATE TABLE IF NOT EXISTS unstructured_chunks (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  text TEXT,
  metadata TEXT, -- JSON
  chunk_index INTEGER,
  type TEXT,
  parent_id TEXT,
  composite_id TEXT REFERENCES chunks(id) ON DELETE CASCADE,
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- file_chunks (link table, no model record)
CREATE TABLE IF NOT EXISTS file_chunks (
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  chunk_id TEXT REFERENCES chunks(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (file_id, chunk_id)
);

-- agents_to_sessions (link table, no model record)
CREATE TABLE IF NOT EXISTS agents_to_sessions (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (agent_id, session_id)
);

-- files_to_sessions (link table, no model record)
CREATE TABLE IF NOT EXISTS files_to_sessions (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  PRIMARY KEY (file_id, session_id)
);

-- agents_knowledge_bases (link table, no model record)
CREATE TABLE IF NOT EXISTS agents_knowledge_bases (
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  knowledge_base_id TEXT NOT NULL REFERENCES knowledge_bases(id) ON DELETE CASCADE,
  enabled INTEGER DEFAULT 1 NOT NULL, -- 0/1
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (agent_id, knowledge_base_id)
);

-- agents_files (link table, no model record)
CREATE TABLE IF NOT EXISTS agents_files (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  enabled INTEGER DEFAULT 1 NOT NULL, -- 0/1
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (file_id, agent_id)
);

-- topic_documents (link table, no model record)
CREATE TABLE IF NOT EXISTS topic_documents (
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  topic_id TEXT NOT NULL REFERENCES topics(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (document_id, topic_id)
);

-- document_chunks (link table, no model record)
CREATE TABLE IF NOT EXISTS document_chunks (
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  chunk_id TEXT NOT NULL REFERENCES chunks(id) ON DELETE CASCADE,
  page_index INTEGER,
  PRIMARY KEY (document_id, chunk_id)
);

-- chat_groups
CREATE TABLE IF NOT EXISTS chat_groups (
  id TEXT PRIMARY KEY,
  title TEXT,
  description TEXT,
  config TEXT, -- JSON
  group_id TEXT,
  pinned INTEGER DEFAULT 0 NOT NULL, -- 0/1
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- chat_groups_agents
CREATE TABLE IF NOT EXISTS chat_groups_agents (
  chat_group_id TEXT NOT NULL REFERENCES chat_groups(id) ON DELETE CASCADE,
  agent_id TEXT NOT NULL REFERENCES agents(id) ON DELETE CASCADE,
  enabled INTEGER DEFAULT 1 NOT NULL, -- 0/1
  sort_order INTEGER DEFAULT 0,
  role TEXT DEFAULT 'participant',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (chat_group_id, agent_id)
);

-- message_groups
CREATE TABLE IF NOT EXISTS message_groups (
  id TEXT PRIMARY KEY,
  title TEXT,
  description TEXT,
  topic_id TEXT REFERENCES topics(id) ON DELETE CASCADE,
  parent_group_id TEXT REFERENCES message_groups(id) ON DELETE CASCADE,
  parent_message_id TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- ai_providers
CREATE TABLE IF NOT EXISTS ai_providers (
  id TEXT NOT NULL,
  name TEXT,
  sort INTEGER, -- 0/1
  enabled INTEGER, -- 0/1
  fetch_on_client INTEGER, -- 0/1
  check_model TEXT,
  logo TEXT,
  description TEXT,
  key_vaults TEXT, -- JSON
  source TEXT,
  settings TEXT, -- JSON
  config TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (id)
);

-- ai_models
CREATE TABLE IF NOT EXISTS ai_models (
  id TEXT NOT NULL,
  display_name TEXT,
  description TEXT,
  organization TEXT,
  enabled INTEGER, -- 0/1
  provider_id TEXT NOT NULL,
  type TEXT DEFAULT 'chat' NOT NULL,
  sort INTEGER, -- 0/1
  pricing TEXT, -- JSON
  parameters TEXT DEFAULT '{}', -- JSON
  config TEXT, -- JSON
  abilities TEXT DEFAULT '{}', -- JSON
  context_window_tokens INTEGER,
  source TEXT,
  released_at TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  PRIMARY KEY (id, provider_id)
);

-- async_tasks
CREATE TABLE IF NOT EXISTS async_tasks (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  type TEXT,
  status TEXT,
  error TEXT,
  duration INTEGER,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- generation_topics
CREATE TABLE IF NOT EXISTS generation_topics (
  id TEXT PRIMARY KEY,
  title TEXT,
  cover_url TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- generation_batches
CREATE TABLE IF NOT EXISTS generation_batches (
  id TEXT PRIMARY KEY,
  generation_topic_id TEXT NOT NULL REFERENCES generation_topics(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  prompt TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  ratio TEXT,
  config TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- generations
CREATE TABLE IF NOT EXISTS generations (
  id TEXT PRIMARY KEY,
  generation_batch_id TEXT NOT NULL REFERENCES generation_batches(id) ON DELETE CASCADE,
  async_task_id TEXT REFERENCES async_tasks(id) ON DELETE SET NULL,
  file_id TEXT REFERENCES files(id) ON DELETE CASCADE,
  seed INTEGER DEFAULT 0,
  asset TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- documents
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  title TEXT,
  content TEXT,
  file_type TEXT NOT NULL,
  filename TEXT,
  total_char_count INTEGER NOT NULL,
  total_line_count INTEGER NOT NULL,
  metadata TEXT, -- JSON
  pages TEXT, -- JSON
  source_type TEXT NOT NULL CHECK (source_type IN ('file', 'web', 'api')),
  source TEXT NOT NULL,
  file_id TEXT REFERENCES files(id) ON DELETE SET NULL,
  editor_data TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- api_keys
CREATE TABLE IF NOT EXISTS api_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  key TEXT NOT NULL UNIQUE,
  enabled INTEGER DEFAULT 1 NOT NULL, -- 0/1
  expires_at INTEGER, -- ms
  last_used_at INTEGER, -- ms
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at);
CREATE INDEX IF NOT EXISTS idx_messages_session_id ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_messages_topic_id ON messages(topic_id);
CREATE INDEX IF NOT EXISTS idx_messages_parent_id ON messages(parent_id);
CREATE INDEX IF NOT EXISTS idx_messages_quota_id ON messages(quota_id);
CREATE INDEX IF NOT EXISTS idx_messages_thread_id ON messages(thread_id);
CREATE INDEX IF NOT EXISTS idx_chunks_document_id ON chunks(document_id);
CREATE INDEX IF NOT EXISTS idx_files_file_hash ON files(file_hash);
CREATE INDEX IF NOT EXISTS idx_agents_title ON agents(title);
CREATE INDEX IF NOT EXISTS idx_agents_description ON agents(description);
CREATE INDEX IF NOT EXISTS idx_documents_source ON documents(source);
CREATE INDEX IF NOT EXISTS idx_documents_file_type ON documents(file_type);
CREATE INDEX IF NOT EXISTS idx_documents_file_id ON documents(file_id);

-- __drizzle_migrations (link table, no model record)
CREATE TABLE IF NOT EXISTS __drizzle_migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hash TEXT NOT NULL,
  created_at INTEGER
);

INSERT OR IGNORE INTO __drizzle_migrations (hash, created_at) VALUES ('initial_sqlite_setup', strftime('%s', 'now') * 1000);

-- rag_eval_datasets
CREATE TABLE IF NOT EXISTS rag_eval_datasets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- rag_eval_dataset_records
CREATE TABLE IF NOT EXISTS rag_eval_dataset_records (
  id TEXT PRIMARY KEY,
  dataset_id TEXT NOT NULL REFERENCES rag_eval_datasets(id) ON DELETE CASCADE,
  query TEXT NOT NULL,
  reference_answer TEXT,
  reference_contexts TEXT, -- JSON
  metadata TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- rag_eval_evaluations
CREATE TABLE IF NOT EXISTS rag_eval_evaluations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  dataset_id TEXT NOT NULL REFERENCES rag_eval_datasets(id) ON DELETE CASCADE,
  config TEXT, -- JSON
  status TEXT NOT NULL CHECK (status IN ('pending', 'running', 'completed', 'failed')),
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- rag_eval_evaluation_records
CREATE TABLE IF NOT EXISTS rag_eval_evaluation_records (
  id TEXT PRIMARY KEY,
  evaluation_id TEXT NOT NULL REFERENCES rag_eval_evaluations(id) ON DELETE CASCADE,
  dataset_record_id TEXT NOT NULL REFERENCES rag_eval_dataset_records(id) ON DELETE CASCADE,
  retrieved_contexts TEXT, -- JSON
  generated_answer TEXT,
  metrics TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_memories
CREATE TABLE IF NOT EXISTS user_memories (
  id TEXT PRIMARY KEY,
  memory_category TEXT,
  memory_layer TEXT,
  memory_type TEXT,
  title TEXT,
  summary TEXT,
  summary_vector_1024 BLOB, -- vector bytes
  details TEXT,
  details_vector_1024 BLOB, -- vector bytes
  status TEXT,
  accessed_count INTEGER DEFAULT 0,
  last_accessed_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_memories_contexts
CREATE TABLE IF NOT EXISTS user_memories_contexts (
  id TEXT PRIMARY KEY,
  user_memory_ids TEXT, -- JSON
  labels TEXT, -- JSON
  extracted_labels TEXT, -- JSON
  associated_objects TEXT, -- JSON
  associated_subjects TEXT, -- JSON
  title TEXT,
  title_vector BLOB, -- vector bytes
  description TEXT,
  description_vector BLOB, -- vector bytes
  type TEXT,
  current_status TEXT,
  score_impact REAL DEFAULT 0,
  score_urgency REAL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_memories_experiences
CREATE TABLE IF NOT EXISTS user_memories_experiences (
  id TEXT PRIMARY KEY,
  user_memory_id TEXT REFERENCES user_memories(id) ON DELETE CASCADE,
  labels TEXT, -- JSON
  extracted_labels TEXT, -- JSON
  type TEXT,
  situation TEXT,
  situation_vector BLOB, -- vector bytes
  reasoning TEXT,
  possible_outcome TEXT,
  action TEXT,
  action_vector BLOB, -- vector bytes
  key_learning TEXT,
  key_learning_vector BLOB, -- vector bytes
  metadata TEXT, -- JSON
  score_confidence REAL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_memories_identities
CREATE TABLE IF NOT EXISTS user_memories_identities (
  id TEXT PRIMARY KEY,
  user_memory_id TEXT REFERENCES user_memories(id) ON DELETE CASCADE,
  current_focuses TEXT,
  description TEXT,
  description_vector BLOB, -- vector bytes
  experience TEXT,
  extracted_labels TEXT, -- JSON
  labels TEXT, -- JSON
  relationship TEXT,
  role TEXT,
  type TEXT,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_memories_preferences
CREATE TABLE IF NOT EXISTS user_memories_preferences (
  id TEXT PRIMARY KEY,
  context_id TEXT REFERENCES user_memories_contexts(id) ON DELETE CASCADE,
  user_memory_id TEXT REFERENCES user_memories(id) ON DELETE CASCADE,
  labels TEXT, -- JSON
  extracted_labels TEXT, -- JSON
  extracted_scopes TEXT, -- JSON
  conclusion_directives TEXT,
  conclusion_directives_vector BLOB, -- vector bytes
  type TEXT,
  suggestions TEXT,
  score_priority REAL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_budgets (link table, no model record)
CREATE TABLE IF NOT EXISTS user_budgets (
  id TEXT PRIMARY KEY,
  budget_type TEXT NOT NULL,
  amount REAL NOT NULL,
  period TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

-- user_subscriptions (link table, no model record)
CREATE TABLE IF NOT EXISTS user_subscriptions (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  expires_at INTEGER,
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

CREATE INDEX IF NOT EXISTS idx_rag_eval_dataset_records_dataset_id ON rag_eval_dataset_records(dataset_id);
CREATE INDEX IF NOT EXISTS idx_rag_eval_evaluations_dataset_id ON rag_eval_evaluations(dataset_id);
CREATE INDEX IF NOT EXISTS idx_rag_eval_evaluation_records_evaluation_id ON rag_eval_evaluation_records(evaluation_id);
CREATE INDEX IF NOT EXISTS idx_user_memories_experiences_user_memory_id ON user_memories_experiences(user_memory_id);
CREATE INDEX IF NOT EXISTS idx_user_memories_identities_user_memory_id ON user_memories_identities(user_memory_id);
CREATE INDEX IF NOT EXISTS idx_user_memories_preferences_user_memory_id ON user_memories_preferences(user_memory_id);

-- wallet_transactions
CREATE TABLE IF NOT EXISTS wallet_transactions (
  id TEXT PRIMARY KEY DEFAULT (lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))),2) || '-' || substr('89ab',abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))),2) || '-' || lower(hex(randomblob(6)))),
  tx_hash TEXT NOT NULL UNIQUE,
  tx_type TEXT NOT NULL CHECK (tx_type IN ('DEPOSIT', 'SEND', 'RECEIVE', 'APPROVE', 'BUY', 'SELL', 'SWAP')),
  from_address TEXT NOT NULL,
  to_address TEXT NOT NULL,
  amount TEXT NOT NULL,
  token_address TEXT,
  token_symbol TEXT,
  token_decimals INTEGER DEFAULT 18,
  status TEXT NOT NULL CHECK (status IN ('Pending', 'Success', 'Failed', 'Cancelled')),
  description TEXT,
  block_number INTEGER,
  network TEXT NOT NULL DEFAULT 'BSC',
  chain_id INTEGER,
  gas_used TEXT,
  gas_price TEXT,
  nonce INTEGER,
  metadata TEXT, -- JSON
  created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000), -- ms
  updated_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now') * 1000) -- ms
);

CREATE INDEX IF NOT EXISTS idx_wallet_tx_hash ON wallet_transactions(tx_hash);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_from_address ON wallet_transactions(from_address);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_to_address ON wallet_transactions(to_address);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_type ON wallet_transactions(tx_type);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_status ON wallet_transactions(status);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_network ON wallet_transactions(network);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_created_at ON wallet_transactions(created_at);
CREATE INDEX IF NOT EXISTS idx_wallet_tx_block_number ON wallet_transactions(block_number);
