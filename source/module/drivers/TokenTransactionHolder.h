#pragma once

#include "drivers/CTokenBase.h"

// Ends a token transaction at scope exit. Made after a successful
// CTokenBase::BeginTransaction; a null driver ends nothing.
class TokenTransactionHolder {
public:
    explicit TokenTransactionHolder(CTokenBase *token) : token_(token) {}
    ~TokenTransactionHolder()
    {
        if (token_)
            token_->EndTransaction();
    }
    TokenTransactionHolder(const TokenTransactionHolder &) = delete;
    TokenTransactionHolder &operator=(const TokenTransactionHolder &) = delete;

private:
    CTokenBase *token_;
};
