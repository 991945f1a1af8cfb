// The C functions the runtime binds, by library and group, in the order they are resolved.
//
// Every one must be exported, whether or not the program calls it: a library that lacks
// one is of another llama.cpp generation and is refused as a whole. The lists follow the
// headers of the pinned build (see docs/llama-runtime.md). X(name) is applied to each
// name; the file includes nothing, so the stub libraries of the tests can expand it too.
#pragma once

// Library "ggml".
#define PELTO_LLAMA_GROUP_GGML_REGISTRY(X)                                                    \
  X(ggml_backend_load_all) X(ggml_backend_load_all_from_path) X(ggml_backend_unload)          \
  X(ggml_backend_dev_count) X(ggml_backend_dev_get) X(ggml_backend_dev_by_name)               \
  X(ggml_backend_dev_by_type) X(ggml_backend_reg_count) X(ggml_backend_reg_get)               \
  X(ggml_backend_reg_by_name)

// Library "ggml-base".
#define PELTO_LLAMA_GROUP_GGML_BASE(X) X(ggml_backend_cpu_buffer_type) X(ggml_backend_dev_name)

// Library "llama", groups in resolution order.
#define PELTO_LLAMA_GROUP_BACKEND(X)                                                          \
  X(llama_backend_init) X(llama_backend_free) X(llama_numa_init) X(llama_max_devices)         \
  X(llama_max_parallel_sequences) X(llama_max_tensor_buft_overrides) X(llama_supports_mmap)   \
  X(llama_supports_mlock) X(llama_supports_gpu_offload) X(llama_supports_rpc)                 \
  X(llama_time_us) X(llama_flash_attn_type_name) X(llama_print_system_info)

// Entries stand side by side with no separator, so X must bring its own semicolon or comma. The
// backslashes join the list into one logical line: a // comment placed inside it would swallow the
// names that follow, so notes belong above the define. llama_init_from_model stands here because
// it starts from a model, while llama_free, which ends the context it makes, is in the context
// group.
#define PELTO_LLAMA_GROUP_MODEL(X)                                                            \
  X(llama_model_default_params) X(llama_model_load_from_file) X(llama_model_load_from_splits) \
  X(llama_model_free) X(llama_init_from_model) X(llama_model_chat_template)                   \
  X(llama_model_has_encoder) X(llama_model_has_decoder) X(llama_model_decoder_start_token)    \
  X(llama_model_n_ctx_train) X(llama_model_n_embd) X(llama_model_n_embd_inp)                  \
  X(llama_model_n_embd_out) X(llama_model_n_layer) X(llama_model_n_head)                      \
  X(llama_model_n_head_kv) X(llama_model_n_swa) X(llama_model_n_cls_out)                      \
  X(llama_model_cls_label) X(llama_model_desc) X(llama_model_size)                            \
  X(llama_model_is_recurrent) X(llama_model_is_hybrid) X(llama_model_is_diffusion)            \
  X(llama_model_rope_freq_scale_train) X(llama_model_rope_type) X(llama_model_meta_val_str)   \
  X(llama_model_meta_count) X(llama_model_meta_key_by_index)                                  \
  X(llama_model_meta_val_str_by_index) X(llama_model_meta_key_str)                            \
  X(llama_model_quantize_default_params) X(llama_model_quantize)

// llama_batch_init allocates arrays that llama_batch_free must release. llama_batch_get_one only
// points into the caller's tokens, so its batch must not be passed to llama_batch_free;
// BatchGetOne uses that one.
#define PELTO_LLAMA_GROUP_BATCH(X) X(llama_batch_init) X(llama_batch_free) X(llama_batch_get_one)

// llama_model_get_vocab takes a model and yields the vocabulary pointer that the other functions
// here work on. That pointer belongs to the model and has no free function of its own.
// llama_tokenize and llama_token_to_piece answer a buffer that is too small with minus the size
// needed, which Tokenize and TokenPiece rely on.
#define PELTO_LLAMA_GROUP_VOCAB(X)                                                            \
  X(llama_model_get_vocab) X(llama_vocab_bos) X(llama_vocab_eos) X(llama_vocab_eot)           \
  X(llama_vocab_sep) X(llama_vocab_nl) X(llama_vocab_pad) X(llama_vocab_mask)                 \
  X(llama_vocab_get_add_bos) X(llama_vocab_get_add_eos) X(llama_vocab_get_add_sep)           \
  X(llama_vocab_fim_pre) X(llama_vocab_fim_suf) X(llama_vocab_fim_mid) X(llama_vocab_fim_pad) \
  X(llama_vocab_fim_rep) X(llama_vocab_fim_sep) X(llama_vocab_is_eog) X(llama_vocab_is_control) \
  X(llama_vocab_n_tokens) X(llama_token_to_piece) X(llama_tokenize) X(llama_detokenize)       \
  X(llama_vocab_get_attr) X(llama_vocab_get_score) X(llama_vocab_get_text) X(llama_vocab_type)

// The init functions each return a new sampler that the caller owns until llama_sampler_chain_add
// hands it to a chain. From then on llama_sampler_free on the chain frees it too, and freeing it
// separately would free it twice.
#define PELTO_LLAMA_GROUP_SAMPLING(X)                                                         \
  X(llama_sampler_chain_default_params) X(llama_sampler_chain_init) X(llama_sampler_chain_add) \
  X(llama_sampler_init_greedy) X(llama_sampler_init_dist) X(llama_sampler_init_logit_bias)    \
  X(llama_sampler_init_penalties) X(llama_sampler_init_dry) X(llama_sampler_init_top_n_sigma) \
  X(llama_sampler_init_top_k) X(llama_sampler_init_typical) X(llama_sampler_init_top_p)       \
  X(llama_sampler_init_min_p) X(llama_sampler_init_xtc) X(llama_sampler_init_temp_ext)        \
  X(llama_sampler_init_grammar) X(llama_sampler_sample) X(llama_sampler_accept)               \
  X(llama_sampler_free) X(llama_sampler_reset)

// Neither function needs a model or a context. llama_chat_apply_template takes the template's text
// or the name of a built-in one such as "chatml", and the other function lists those names.
#define PELTO_LLAMA_GROUP_CHAT(X) X(llama_chat_apply_template) X(llama_chat_builtin_templates)

// llama_get_memory gives the handle that the functions of the memory group take. The embeddings
// and logits getters return pointers into buffers of the context, so what they point at changes
// with the next decode and ends with llama_free. llama_perf_context_reset is listed here, apart
// from the other performance functions.
#define PELTO_LLAMA_GROUP_CONTEXT(X)                                                          \
  X(llama_context_default_params) X(llama_free) X(llama_set_warmup) X(llama_encode)           \
  X(llama_decode) X(llama_perf_context_reset) X(llama_get_memory) X(llama_synchronize)        \
  X(llama_pooling_type) X(llama_get_embeddings_ith) X(llama_get_embeddings_seq)               \
  X(llama_get_embeddings) X(llama_get_logits_ith) X(llama_get_logits) X(llama_n_ctx)          \
  X(llama_n_batch) X(llama_n_ubatch) X(llama_n_seq_max) X(llama_get_model)                    \
  X(llama_set_embeddings) X(llama_set_causal_attn) X(llama_set_adapter_cvec)                  \
  X(llama_get_sampled_token_ith) X(llama_get_sampled_probs_ith)                               \
  X(llama_get_sampled_probs_count_ith) X(llama_get_sampled_logits_ith)                        \
  X(llama_get_sampled_logits_count_ith) X(llama_get_sampled_candidates_ith)                   \
  X(llama_get_sampled_candidates_count_ith) X(llama_set_abort_callback)                       \
  X(llama_n_threads) X(llama_n_threads_batch)

// These take the memory handle and not the context. The handle belongs to its context, so the
// group has no free function, and it must not be used once the context is freed.
#define PELTO_LLAMA_GROUP_MEMORY(X)                                                           \
  X(llama_memory_clear) X(llama_memory_seq_rm) X(llama_memory_seq_cp) X(llama_memory_seq_keep) \
  X(llama_memory_seq_add) X(llama_memory_seq_div) X(llama_memory_seq_pos_min)                 \
  X(llama_memory_seq_pos_max) X(llama_memory_can_shift)

// A group of one, kept as a macro so that it can be listed like the others in
// PELTO_LLAMA_GROUPS_LLAMA. The callback it sets serves the whole process, not one model or
// context; the multimodal library has its own setter, mtmd_helper_log_set.
#define PELTO_LLAMA_GROUP_LOG(X) X(llama_log_set)

// Two families: llama_state_* covers a whole context, llama_state_seq_* one sequence of it. In
// both, the get_size call comes first and tells how large a buffer get_data needs. The _ext forms
// do the same work with an added flags argument.
#define PELTO_LLAMA_GROUP_STATE(X)                                                            \
  X(llama_state_save_file) X(llama_state_load_file) X(llama_state_get_size)                   \
  X(llama_state_get_data) X(llama_state_set_data) X(llama_state_seq_get_size)                 \
  X(llama_state_seq_get_data) X(llama_state_seq_set_data) X(llama_state_seq_save_file)        \
  X(llama_state_seq_load_file) X(llama_state_seq_get_size_ext) X(llama_state_seq_get_data_ext) \
  X(llama_state_seq_set_data_ext)

// An adapter is loaded against a model with llama_adapter_lora_init and put to use on a context
// with llama_set_adapters_lora. Control vectors go by another path, llama_set_adapter_cvec in the
// context group.
#define PELTO_LLAMA_GROUP_ADAPTERS(X)                                                         \
  X(llama_adapter_lora_init) X(llama_adapter_lora_free) X(llama_adapter_meta_val_str)         \
  X(llama_adapter_meta_count) X(llama_adapter_meta_key_by_index)                              \
  X(llama_adapter_meta_val_str_by_index) X(llama_set_adapters_lora)                           \
  X(llama_adapter_get_alora_n_invocation_tokens) X(llama_adapter_get_alora_invocation_tokens)

// Only the sampler counters have their reset here; the one for a context,
// llama_perf_context_reset, is in the context group. Listing it here as well would make an X that
// declares something per name declare it twice.
#define PELTO_LLAMA_GROUP_PERFORMANCE(X)                                                      \
  X(llama_perf_context) X(llama_perf_context_print) X(llama_perf_sampler)                     \
  X(llama_perf_sampler_print) X(llama_perf_sampler_reset)

// A new group must be added here too, or its names are missing from this list and from
// PELTO_LLAMA_ALL. X is handed on as a bare name, which the preprocessor leaves alone until a
// group puts parentheses after it.
#define PELTO_LLAMA_GROUPS_LLAMA(X)                                                           \
  PELTO_LLAMA_GROUP_BACKEND(X) PELTO_LLAMA_GROUP_MODEL(X) PELTO_LLAMA_GROUP_BATCH(X)          \
  PELTO_LLAMA_GROUP_VOCAB(X) PELTO_LLAMA_GROUP_SAMPLING(X) PELTO_LLAMA_GROUP_CHAT(X)          \
  PELTO_LLAMA_GROUP_CONTEXT(X) PELTO_LLAMA_GROUP_MEMORY(X) PELTO_LLAMA_GROUP_LOG(X)           \
  PELTO_LLAMA_GROUP_STATE(X) PELTO_LLAMA_GROUP_ADAPTERS(X) PELTO_LLAMA_GROUP_PERFORMANCE(X)

// Mixes the names of three libraries, so an expansion cannot tell which library a name comes from.
// Code that needs to know that has to expand the two ggml groups and PELTO_LLAMA_GROUPS_LLAMA
// separately. The mtmd names are not included.
#define PELTO_LLAMA_ALL(X)                                                                    \
  PELTO_LLAMA_GROUP_GGML_REGISTRY(X) PELTO_LLAMA_GROUP_GGML_BASE(X) PELTO_LLAMA_GROUPS_LLAMA(X)

// Library "mtmd" (the multimodal library), groups in resolution order.
#define PELTO_MTMD_GROUP_CONTEXT(X)                                                           \
  X(mtmd_default_marker) X(mtmd_context_params_default) X(mtmd_init_from_file) X(mtmd_free)   \
  X(mtmd_support_vision) X(mtmd_tokenize) X(mtmd_helper_eval_chunks)                          \
  X(mtmd_decode_use_non_causal) X(mtmd_decode_use_mrope) X(mtmd_support_audio)                \
  X(mtmd_get_audio_sample_rate) X(mtmd_helper_log_set) X(mtmd_helper_init_opt_default)

// A bitmap can hold sound as well as an image: mtmd_bitmap_init_from_audio makes such a one and
// mtmd_bitmap_is_audio tells them apart.
#define PELTO_MTMD_GROUP_BITMAP(X)                                                            \
  X(mtmd_bitmap_init) X(mtmd_bitmap_free) X(mtmd_bitmap_get_n_bytes)                          \
  X(mtmd_helper_bitmap_init_from_file) X(mtmd_helper_bitmap_init_from_buf)                    \
  X(mtmd_bitmap_get_nx) X(mtmd_bitmap_get_ny) X(mtmd_bitmap_get_data) X(mtmd_bitmap_is_audio) \
  X(mtmd_bitmap_get_id) X(mtmd_bitmap_set_id) X(mtmd_bitmap_init_from_audio)                   \
  X(mtmd_helper_video_free)

// mtmd_tokenize, in the context group, fills a list made by mtmd_input_chunks_init. A chunk read
// with mtmd_input_chunks_get stays the list's property, whereas one made by mtmd_input_chunk_copy
// is the caller's and needs mtmd_input_chunk_free.
#define PELTO_MTMD_GROUP_CHUNKS(X)                                                            \
  X(mtmd_input_chunks_init) X(mtmd_input_chunks_free) X(mtmd_input_chunks_size)               \
  X(mtmd_input_chunks_get) X(mtmd_input_chunk_get_type) X(mtmd_input_chunk_get_tokens_text)   \
  X(mtmd_input_chunk_get_n_tokens) X(mtmd_input_chunk_get_id) X(mtmd_input_chunk_get_n_pos)   \
  X(mtmd_input_chunk_copy) X(mtmd_input_chunk_free) X(mtmd_input_chunk_get_tokens_image)      \
  X(mtmd_image_tokens_get_n_tokens) X(mtmd_image_tokens_get_nx) X(mtmd_image_tokens_get_ny)   \
  X(mtmd_image_tokens_get_id) X(mtmd_image_tokens_get_n_pos)

// Kept apart from PELTO_LLAMA_ALL: code that wants the names of both must expand both lists.
#define PELTO_MTMD_ALL(X) PELTO_MTMD_GROUP_CONTEXT(X) PELTO_MTMD_GROUP_BITMAP(X) PELTO_MTMD_GROUP_CHUNKS(X)
