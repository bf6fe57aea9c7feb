#pragma once

// The key store's result codes. Operations return them in utils::ERROR with an empty message;
// their texts live only in the process-wide registry.

#include <array>
#include <cstdint>
#include <string_view>

namespace keystore::v2::config {

// Constants rather than values set at start-up: a code read before the start-up ran must never
// be 0, which means success.
inline constexpr uint64_t ERROR_code_Invalid_mnenomic = 40001;
inline constexpr uint64_t ERROR_code_password_fail = 40002;
inline constexpr uint64_t ERROR_code_seed_password_fail = 40003;
inline constexpr uint64_t ERROR_code_coinAddr_password_fail = 40004;
inline constexpr uint64_t ERROR_code_netAddr_password_fail = 40005;
inline constexpr uint64_t ERROR_code_dhkey_password_fail = 40006;
inline constexpr uint64_t ERROR_code_wallet_incomplete = 40007;
inline constexpr uint64_t ERROR_code_keystore_index_maximum = 40008;
inline constexpr uint64_t ERROR_code_wallet_file_not_exist = 40009;
inline constexpr uint64_t ERROR_code_wallet_file_exist = 40010;
inline constexpr uint64_t ERROR_code_addr_not_found = 40011;
inline constexpr uint64_t ERROR_code_size_too_small = 40012;
inline constexpr uint64_t ERROR_code_salt_size_too_small = 40013;
inline constexpr uint64_t ERROR_code_version_old = 40014;
inline constexpr uint64_t ERROR_code_coin_type_not_exist = 40015;
inline constexpr uint64_t ERROR_code_coin_type_addr_not_achieve = 40016;
inline constexpr uint64_t ERROR_code_unusable_seed = 40017;
inline constexpr uint64_t ERROR_code_private_key_error = 40018;
inline constexpr uint64_t ERROR_code_address_already_exists = 40019;
inline constexpr uint64_t ERROR_code_keystore_index_not_exist = 40020;
inline constexpr uint64_t ERROR_code_addr_password_unequal_seed_password = 40021;

struct CodeText {
  uint64_t code;
  std::string_view text;  // UTF-8
};

// Every code with its text, in ascending order.
inline constexpr std::array<CodeText, 21> kCodeTexts = {{
    {ERROR_code_Invalid_mnenomic, "助记词无效"},
    {ERROR_code_password_fail, "密码错误"},
    {ERROR_code_seed_password_fail, "种子密码错误"},
    {ERROR_code_coinAddr_password_fail, "钱包地址密码错误"},
    {ERROR_code_netAddr_password_fail, "网络地址密码错误"},
    {ERROR_code_dhkey_password_fail, "协商密钥密码错误"},
    {ERROR_code_wallet_incomplete, "密钥文件损坏\uff0c不完整"},
    {ERROR_code_keystore_index_maximum, "传入的密钥库索引太大\uff0c对应密钥库不存在"},
    {ERROR_code_wallet_file_not_exist, "钱包文件不存在"},
    {ERROR_code_wallet_file_exist, "钱包文件已存在"},
    {ERROR_code_addr_not_found, "未找到此地址"},
    {ERROR_code_size_too_small, "字节长度太小"},
    {ERROR_code_salt_size_too_small, "加解密盐字节长度太小"},
    {ERROR_code_version_old, "版本太旧\uff0c需要升级新版本"},
    {ERROR_code_coin_type_not_exist, "CoinType不存在"},
    {ERROR_code_coin_type_addr_not_achieve, "CoinType地址生成算法未实现"},
    {ERROR_code_unusable_seed, "不能使用的种子"},
    {ERROR_code_private_key_error, "私钥不合法"},
    {ERROR_code_address_already_exists, "该地址已经存在"},
    {ERROR_code_keystore_index_not_exist, "未找到索引对应密钥库"},
    {ERROR_code_addr_password_unequal_seed_password, "地址密码与钱包密码不一至"},
}};

// Start-up, after the utilities' own: registers every code in ascending order; a code already
// registered stops the program.
void Init();

}  // namespace keystore::v2::config
