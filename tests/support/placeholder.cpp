namespace zb::test { void support_placeholder() {} }
