// placeholder until the shell lands
namespace zb { void shell_placeholder() {} }
