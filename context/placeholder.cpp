namespace zb { void context_placeholder() {} }
