namespace zb { void oauth_placeholder() {} }
